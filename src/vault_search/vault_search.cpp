#include "quillo/vault_search/vault_search.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/preview/preview.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::vault_search {
namespace {

constexpr float kMatch = 1.0f;
constexpr float kStartBonus = 0.9f;
constexpr float kBoundaryBonus = 0.8f;
constexpr float kFirstGap = 0.002f;
constexpr float kGap = 0.06f;
constexpr float kLengthPenalty = -0.001f;

inline bool is_boundary(char32_t c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
}

bool all_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

// Adds one matched character at position m to the running score.
inline void add_match(float& s, size_t m, std::optional<size_t>& prev, bool boundary) {
  float bonus = m == 0 ? kStartBonus : boundary ? kBoundaryBonus : 0.0f;
  s = (s + kMatch) + bonus;
  if (!prev) s = s - kFirstGap * static_cast<float>(m);
  else s = s - kGap * static_cast<float>(m - *prev - 1);
  prev = m;
}

inline float finish(float s, size_t cand_len, size_t query_len) {
  size_t extra = cand_len > query_len ? cand_len - query_len : 0;
  return s + kLengthPenalty * static_cast<float>(extra);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// First position at or after `p` whose byte, with "A"-"Z" folded to lower case, equals `qc`
// (an ASCII lower-case letter when `letter`); `n` when there is none. Eight bytes at a time.
inline size_t find_folded(const char* s, size_t p, size_t n, unsigned char qc, bool letter) {
  const uint64_t pat = kOnes * qc;
  const uint64_t fold = letter ? kOnes * 0x20 : 0;
  for (; p + 8 <= n; p += 8) {
    uint64_t w;
    std::memcpy(&w, s + p, 8);
    uint64_t x = (w | fold) ^ pat;
    uint64_t z = (x - kOnes) & ~x & kHighs;  // the lowest flag marks the first equal byte
    if (z) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return p + (static_cast<size_t>(__builtin_ctzll(z)) >> 3);
#else
      break;
#endif
    }
  }
  for (; p < n; ++p) {
    unsigned char b = s[p];
    if (letter) b |= 0x20;
    if (b == qc) return p;
  }
  return n;
}

inline bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

std::optional<float> fuzzy_ascii(std::string_view q, std::string_view c) {
  float s = 0.0f;
  size_t p = 0;
  std::optional<size_t> prev;
  for (unsigned char qc : q) {
    if (qc >= 'A' && qc <= 'Z') return std::nullopt;  // folded candidates never hold capitals
    size_t m = find_folded(c.data(), p, c.size(), qc, is_lower_letter(qc));
    if (m >= c.size()) return std::nullopt;
    add_match(s, m, prev, m > 0 && is_boundary(static_cast<unsigned char>(c[m - 1])));
    p = m + 1;
  }
  return finish(s, c.size(), q.size());
}

std::optional<float> fuzzy_general(std::string_view q, std::string_view c) {
  float s = 0.0f;
  size_t ci = 0;          // byte position in the candidate
  size_t cpos = 0;        // character position of ci
  char32_t before = 0;    // the character just before ci
  std::optional<size_t> prev;
  size_t qlen = 0;
  for (size_t qi = 0; qi < q.size();) {
    char32_t qc = utf8::next(q, qi);
    ++qlen;
    for (;;) {
      if (ci >= c.size()) return std::nullopt;
      char32_t cc = utf8::next(c, ci);
      size_t m = cpos++;
      char32_t prev_char = before;
      before = cc;
      if (cc >= 'A' && cc <= 'Z') cc += 32;
      if (cc == qc) {
        add_match(s, m, prev, m > 0 && is_boundary(prev_char));
        break;
      }
    }
  }
  size_t clen = cpos;
  for (; ci < c.size(); ++clen) utf8::next(c, ci);
  return finish(s, clen, qlen);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ASCII case-insensitive search of one pattern; `lowered` has ASCII letters in lower case.
class LiteralMatcher {
 public:
  explicit LiteralMatcher(std::string lowered) : pat_(std::move(lowered)) {
    unsigned char f = pat_[0];
    first_lo_ = f;
    first_up_ = (f >= 'a' && f <= 'z') ? static_cast<unsigned char>(f - 32) : f;
  }

  bool find(std::string_view line) const {
    size_t n = pat_.size();
    if (line.size() < n) return false;
    const char* data = line.data();
    size_t last = line.size() - n;
    for (size_t i = 0; i <= last;) {
      size_t at = find_folded(data, i, last + 1, first_lo_, first_up_ != first_lo_);
      if (at > last) return false;
      size_t k = 1;
      for (; k < n; ++k) {
        unsigned char c = data[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(pat_[k])) break;
      }
      if (k == n) return true;
      i = at + 1;
    }
    return false;
  }

 private:
  std::string pat_;
  unsigned char first_lo_, first_up_;
};

struct Shared {
  std::mutex mu;
  std::vector<ScoredVaultTextMatch> results;
};

struct LineMatch {
  bool literal;
  float score;
  size_t line;
  std::string text;
};

bool line_match_order(const LineMatch& a, const LineMatch& b) {
  if (a.literal != b.literal) return a.literal;
  if (a.score != b.score) return a.score > b.score;
  return a.line < b.line;
}

class NoteScanner {
 public:
  NoteScanner(const quillo::fs::RootFolder& vault, const std::string& root, const LiteralMatcher& matcher,
              const std::string& lowered, size_t per_file)
      : vault_(vault), root_(root), matcher_(matcher), lowered_(lowered), per_file_(per_file),
        threshold_(std::max(0.68f * static_cast<float>(char_count(lowered)), 1.5f)),
        lowered_ascii_(all_ascii(lowered)) {}

  // The note's best matches, at most `per_file`, in match order.
  std::vector<ScoredVaultTextMatch> scan(const std::string& path) {
    kept_.clear();
    // Keys are the root's text, "/" and the note's place in the vault.
    if (path.size() <= root_.size() || !quillo::fs::is_within(path, root_)) return {};
    // Never waiting at the open and reading only a regular file within the read limit: a name
    // that became a FIFO, a device or a huge sparse file since the walk cannot hold the search.
    auto opened = vault_.open_regular(path.substr(root_.size() + (root_.back() == '/' ? 0 : 1)));
    if (!opened) return {};
    const quillo::fs::UniqueFd fd = std::move(opened->fd);
    text_.clear();
    for (;;) {
      const size_t at = text_.size();
      if (at > quillo::fs::kReadLimit) return {};
      text_.resize(at + 16384);
      ssize_t n = ::read(fd.get(), text_.data() + at, 16384);
      if (n < 0 && errno == EINTR) {
        text_.resize(at);
        continue;
      }
      text_.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) break;  // the end, or a failing read: what was read still counts
    }
    // A line can only match when it holds the query's characters in order, so a note that
    // does not hold them anywhere has no match.
    if (!may_match(text_)) return {};
    std::string_view rest(text_);
    size_t line_no = 0;
    while (!rest.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) : rest.size();
      line(rest.substr(0, end), ++line_no);
      rest.remove_prefix(nl ? end + 1 : end);
    }
    std::vector<ScoredVaultTextMatch> out;
    out.reserve(kept_.size());
    for (auto& m : kept_)
      out.push_back(ScoredVaultTextMatch{path, preview::trim_preview(m.text, 100), m.line, m.score, m.literal});
    return out;
  }

 private:
  void line(std::string_view text, size_t line_no) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    bool ascii = all_ascii(text);
    if (!ascii && !utf8::is_valid(text)) return;
    auto fuzzy = [&] {
      return ascii && lowered_ascii_ ? fuzzy_ascii(lowered_, text) : fuzzy_general(lowered_, text);
    };
    LineMatch m;
    if (matcher_.find(text)) {
      auto f = fuzzy();
      m = LineMatch{true, f ? 10000.0f + *f : 10000.0f, line_no, {}};
    } else {
      auto f = fuzzy();
      if (!f || *f < threshold_) return;
      m = LineMatch{false, *f, line_no, {}};
    }
    // Keep only the best `per_file` (later lines lose ties, as the order puts them after).
    if (kept_.size() >= per_file_ && !line_match_order(m, kept_.back())) return;
    m.text = std::string(text);
    auto at = std::upper_bound(kept_.begin(), kept_.end(), m, line_match_order);
    kept_.insert(at, std::move(m));
    if (kept_.size() > per_file_) kept_.pop_back();
  }

  // Whether `text` holds the lowered query's bytes in order, ASCII letters folded (only asked
  // for an ASCII query: its bytes then stand for themselves in any line).
  bool may_match(std::string_view text) const {
    if (!lowered_ascii_) return true;
    size_t p = 0;
    for (unsigned char qc : lowered_) {
      if (qc >= 'A' && qc <= 'Z') return true;  // left to the line scan
      p = find_folded(text.data(), p, text.size(), qc, is_lower_letter(qc));
      if (p >= text.size()) return false;
      ++p;
    }
    return true;
  }

  const quillo::fs::RootFolder& vault_;
  const std::string& root_;
  const LiteralMatcher& matcher_;
  const std::string& lowered_;
  size_t per_file_;
  float threshold_;
  bool lowered_ascii_;
  std::vector<LineMatch> kept_;
  std::string text_;
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::optional<float> fuzzy_score(std::string_view query, std::string_view candidate) {
  if (query.empty()) return 0.0f;
  if (all_ascii(query) && all_ascii(candidate)) return fuzzy_ascii(query, candidate);
  return fuzzy_general(query, candidate);
}

bool scored_text_match_order(const ScoredVaultTextMatch& a, const ScoredVaultTextMatch& b) {
  if (a.literal != b.literal) return a.literal;
  if (a.score != b.score) return a.score > b.score;
  if (int c = a.path.compare(b.path); c != 0) return c < 0;
  return a.line < b.line;
}

std::vector<VaultTextMatch> search_text(const vault_index::VaultIndexSnapshot& snapshot, std::string_view query,
                                        const TextSearchOptions& options) {
  const auto& entries = snapshot.entries();
  std::string_view trimmed = unicode::trim(query);
  if (trimmed.empty() || options.limit == 0 || options.per_file == 0) return {};
  const std::string lowered = ascii_lower(trimmed);
  const LiteralMatcher matcher(lowered);
  size_t n = entries.size();
  if (options.max_files != 0 && options.max_files < n) n = options.max_files;
  if (n == 0) return {};
  const auto vault = quillo::fs::RootFolder::open(snapshot.root());
  if (!vault) return {};

  std::vector<const std::string*> keys;
  keys.reserve(n);
  for (auto it = entries.begin(); it != entries.end() && keys.size() < n; ++it) keys.push_back(&it->first);
  Shared shared;
  const size_t limit = options.limit;
  const bool trims = limit < (size_t{1} << 61);
  const size_t high = trims ? std::max<size_t>(8 * limit, 256) : 0;
  const size_t keep = trims ? std::max<size_t>(4 * limit, 128) : 0;
  // Notes are handed out in runs of a few; each worker keeps its own scanner.
  constexpr size_t kRun = 8;
  std::atomic<size_t> next{0};
  auto work = [&] {
    try {
      NoteScanner scanner(*vault, snapshot.root(), matcher, lowered, options.per_file);
      for (size_t run; (run = next.fetch_add(kRun)) < keys.size();) {
        for (size_t i = run, end = std::min(keys.size(), run + kRun); i < end; ++i) {
          auto matches = scanner.scan(*keys[i]);
          if (matches.empty()) continue;
          std::lock_guard<std::mutex> lock(shared.mu);
          auto& r = shared.results;
          r.insert(r.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
          if (trims && r.size() > high) {
            std::sort(r.begin(), r.end(), scored_text_match_order);
            r.resize(keep);
          }
        }
      }
    } catch (...) {
      // A failed worker ends; the others carry on.
    }
  };
  const size_t workers = std::min<size_t>(parallel::worker_count(), (keys.size() + kRun - 1) / kRun);
  std::vector<std::thread> threads;
  try {
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (...) {
    // Fewer threads than hoped: the ones that started and this one do the work.
  }
  work();
  for (auto& t : threads) t.join();

  auto& r = shared.results;
  std::stable_sort(r.begin(), r.end(), scored_text_match_order);
  if (r.size() > limit) r.resize(limit);
  std::vector<VaultTextMatch> out;
  out.reserve(r.size());
  for (auto& m : r) out.push_back(VaultTextMatch{std::move(m.path), m.line, std::move(m.preview)});
  return out;
}

std::vector<std::string> fuzzy_file_paths(const vault_index::VaultIndexSnapshot& snapshot, std::string_view query,
                                          size_t limit) {
  if (limit == 0) return {};
  std::string_view trimmed = unicode::trim(query);
  if (trimmed.empty()) {
    auto all = file_paths_by_modified(snapshot);
    if (all.size() > limit) all.resize(limit);
    return all;
  }
  const std::string lowered = ascii_lower(trimmed);
  const uint64_t qmask = vault_index::char_class_mask(lowered);
  const bool has_sep = lowered.find_first_of("/\\") != std::string::npos;
  struct Cand {
    float score;
    const std::string* rel;
    const std::string* key;
  };
  auto order = [](const Cand& a, const Cand& b) {
    if (a.score != b.score) return a.score > b.score;
    return *a.rel < *b.rel;
  };
  const size_t bound = limit > SIZE_MAX / 4 ? SIZE_MAX : 4 * limit;
  std::vector<Cand> cands;
  for (const auto& [key, e] : snapshot.entries()) {
    bool pass = (!has_sep && (e.name_mask & qmask) == qmask) || (e.path_mask & qmask) == qmask;
    if (!pass) continue;
    auto s = fuzzy_score(lowered, e.relative_path);
    if (!s) continue;
    cands.push_back(Cand{*s, &e.relative_path, &key});
    if (cands.size() > bound) {
      std::sort(cands.begin(), cands.end(), order);
      cands.resize(limit);
    }
  }
  std::sort(cands.begin(), cands.end(), order);
  if (cands.size() > limit) cands.resize(limit);
  std::vector<std::string> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(*c.key);
  return out;
}

std::vector<NoteMetadata> notes_metadata(const vault_index::VaultIndexSnapshot& snapshot) {
  std::vector<NoteMetadata> out;
  out.reserve(snapshot.size());
  for (const auto& [key, e] : snapshot.entries()) out.push_back(NoteMetadata{e.path, e.title, e.folder, e.modified, e.created});
  std::stable_sort(out.begin(), out.end(), [](const NoteMetadata& a, const NoteMetadata& b) {
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    return a.path < b.path;
  });
  return out;
}

std::vector<std::string> file_paths_by_modified(const vault_index::VaultIndexSnapshot& snapshot) {
  std::vector<std::string> out;
  for (auto& m : notes_metadata(snapshot)) out.push_back(std::move(m.path));
  return out;
}

}  // namespace quillo::vault_search
