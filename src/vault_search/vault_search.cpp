#include "quillo/vault_search/vault_search.hpp"
#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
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
    const unsigned char l = pat_.back();
    first_pat_ = kOnes * f;
    first_fold_ = is_lower_letter(f) ? kOnes * 0x20 : 0;
    last_pat_ = kOnes * l;
    last_fold_ = is_lower_letter(l) ? kOnes * 0x20 : 0;
  }

  bool find(std::string_view line) const { return find_from(line, 0) != std::string_view::npos; }

  // The first place at or after `from` where `text` holds the pattern; npos when none does.
  size_t find_from(std::string_view text, size_t from) const {
    size_t n = pat_.size();
    if (text.size() < n) return std::string_view::npos;
    const char* data = text.data();
    size_t last = text.size() - n;
    // Eight places at a time where both the first and the last byte fit, before any is compared
    // whole.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (size_t i = from; n > 1 && i + 8 <= last + 1; i += 8, from = i) {
      uint64_t a, b;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, data + i + n - 1, 8);
      const uint64_t x = ((a | first_fold_) ^ first_pat_) | ((b | last_fold_) ^ last_pat_);
      // Every place that fits is flagged, in order; a borrow may flag one more above it, which the
      // whole comparison turns down.
      for (uint64_t z = (x - kOnes) & ~x & kHighs; z; z &= z - 1) {
        const size_t at = i + (static_cast<size_t>(__builtin_ctzll(z)) >> 3);
        if (equal_at(data, at)) return at;
      }
    }
#endif
    for (size_t i = from; i <= last;) {
      size_t at = find_folded(data, i, last + 1, first_lo_, first_up_ != first_lo_);
      if (at > last) return std::string_view::npos;
      size_t k = 1;
      for (; k < n; ++k) {
        unsigned char c = data[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        if (c != static_cast<unsigned char>(pat_[k])) break;
      }
      if (k == n) return at;
      i = at + 1;
    }
    return std::string_view::npos;
  }
  bool equal_at(const char* data, size_t at) const {
    for (size_t k = 0; k < pat_.size(); ++k) {
      unsigned char c = data[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      if (c != static_cast<unsigned char>(pat_[k])) return false;
    }
    return true;
  }
  // Whether the pattern can only be found within one line.
  bool within_lines() const { return pat_.find_first_of("\r\n") == std::string::npos; }

 private:
  std::string pat_;
  unsigned char first_lo_, first_up_;
  uint64_t first_pat_, first_fold_, last_pat_, last_fold_;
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
        lowered_ascii_(all_ascii(lowered)), within_lines_(matcher.within_lines()) {}

  // The note's best matches, at most `per_file`, in match order, appended to `out`; of those only
  // the ones that come before `cut`, when given.
  void scan(const std::string& path, const ScoredVaultTextMatch* cut, std::vector<ScoredVaultTextMatch>& out) {
    kept_.clear();
    hits_known_ = false;
    // Keys are the root's text, "/" and the note's place in the vault.
    if (path.size() <= root_.size() || !quillo::fs::is_within(path, root_)) return;
    // Never waiting at the open and reading only a regular file within the read limit: a name
    // that became a FIFO, a device or a huge sparse file since the walk cannot hold the search.
    auto opened = vault_.open_regular(path.substr(root_.size() + (root_.back() == '/' ? 0 : 1)));
    if (!opened) return;
    const quillo::fs::UniqueFd fd = std::move(opened->fd);
    if (!read_all(fd.get(), static_cast<size_t>(opened->status.st_size))) return;
    const std::string_view text(buf_.get(), size_);
    // A line can only match when it holds the query's characters in order, so a note that
    // does not hold them anywhere has no match.
    if (!may_match(text)) return;
    // A note with `per_file` lines that hold the query keeps the best of those alone, whatever
    // the other lines score: only they are looked at.
    if (!(within_lines_ && literal_lines(text))) all_lines(text);
    for (auto& m : kept_) {
      if (cut && !comes_before(m, path, *cut)) continue;
      out.push_back(ScoredVaultTextMatch{path, preview::trim_preview(m.text, 100), m.line, m.score, m.literal});
    }
  }

 private:
  // The whole file into `buf_` (`size_` bytes), read in as few reads as its size allows; false
  // when it grows past the read limit. A failing read ends it: what was read still counts.
  bool read_all(int fd, size_t expected) {
    size_ = 0;
    for (size_t want = expected + 1;;) {
      if (size_ + want > capacity_) {
        const size_t grown = std::max(size_ + want, capacity_ * 2);
        std::unique_ptr<char[]> more(new char[grown]);
        if (size_) std::memcpy(more.get(), buf_.get(), size_);
        buf_ = std::move(more);
        capacity_ = grown;
      }
      ssize_t n = ::read(fd, buf_.get() + size_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;  // the end, or a failing read
      size_ += static_cast<size_t>(n);
      if (size_ > quillo::fs::kReadLimit) return false;
      // All the bytes its status gave, and not one more asked for: its end, as of now (a read cut
      // short by a signal leaves fewer, and the next read goes on).
      if (size_ == expected && static_cast<size_t>(n) < want) return true;
      want = size_ < expected ? expected + 1 - size_ : 16384;
    }
  }

  // Files the lines that hold the query, when there are at least `per_file` of them; false,
  // with nothing filed, when there are fewer.
  bool literal_lines(std::string_view text) {
    hits_.clear();
    size_t line_no = 1, counted = 0;  // line `line_no` starts at `counted`
    for (size_t at = matcher_.find_from(text, 0); at != std::string_view::npos;) {
      for (const char* p = text.data() + counted;;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(text.data() + at - p));
        if (!nl) break;
        ++line_no;
        p = static_cast<const char*>(nl) + 1;
        counted = static_cast<size_t>(p - text.data());
      }
      const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      std::string_view line = text.substr(counted, end - counted);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (all_ascii(line) || utf8::is_valid(line)) hits_.push_back({line, line_no});
      if (end >= text.size()) break;
      ++line_no;
      counted = end + 1;
      at = matcher_.find_from(text, counted);
    }
    hits_known_ = true;
    if (hits_.size() < per_file_) return false;
    for (const auto& [line, line_no] : hits_) {
      auto f = fuzzy(line, all_ascii(line));
      keep(LineMatch{true, f ? 10000.0f + *f : 10000.0f, line_no, {}}, line);
    }
    return true;
  }

  // Every line; which hold the query is known already when `hits_known_`.
  void all_lines(std::string_view text) {
    std::string_view rest(text);
    size_t line_no = 0;
    auto hit = hits_.begin();
    while (!rest.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) : rest.size();
      ++line_no;
      std::optional<bool> literal;
      if (hits_known_) {
        literal = hit != hits_.end() && hit->second == line_no;
        if (*literal) ++hit;
      }
      line(rest.substr(0, end), line_no, literal);
      rest.remove_prefix(nl ? end + 1 : end);
    }
  }

  static bool comes_before(const LineMatch& m, std::string_view path, const ScoredVaultTextMatch& cut) {
    if (m.literal != cut.literal) return m.literal;
    if (m.score != cut.score) return m.score > cut.score;
    if (int c = path.compare(cut.path); c != 0) return c < 0;
    return m.line < cut.line;
  }

  std::optional<float> fuzzy(std::string_view text, bool ascii) const {
    return ascii && lowered_ascii_ ? fuzzy_ascii(lowered_, text) : fuzzy_general(lowered_, text);
  }

  // One line; `literal` tells whether it holds the query, when that is known.
  void line(std::string_view text, size_t line_no, std::optional<bool> literal) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    bool ascii = all_ascii(text);
    if (!ascii && !utf8::is_valid(text)) return;
    LineMatch m;
    if (literal ? *literal : matcher_.find(text)) {
      auto f = fuzzy(text, ascii);
      m = LineMatch{true, f ? 10000.0f + *f : 10000.0f, line_no, {}};
    } else {
      auto f = fuzzy(text, ascii);
      if (!f || *f < threshold_) return;
      m = LineMatch{false, *f, line_no, {}};
    }
    keep(std::move(m), text);
  }

  // Keeps `m` (of the line `text`) when it is among the best `per_file` so far (later lines lose
  // ties, as the order puts them after).
  void keep(LineMatch m, std::string_view text) {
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
  bool within_lines_;
  bool hits_known_ = false;  // `hits_` lists every valid line of the note that holds the query
  std::vector<LineMatch> kept_;
  std::vector<std::pair<std::string_view, size_t>> hits_;  // lines holding the query, with numbers
  std::unique_ptr<char[]> buf_;  // the note's bytes, not cleared between notes
  size_t size_ = 0, capacity_ = 0;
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
  // Notes are handed out in runs of a few; each worker keeps its own scanner and its own best
  // matches, cut back as the shared list would be. The order is total, so the best `limit` of
  // all are the best of the workers' best, whichever worker found them; a match after a
  // worker's cut has `keep` better ones already and is not even made.
  constexpr size_t kRun = 8;
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<ScoredVaultTextMatch> mine;
    try {
      NoteScanner scanner(*vault, snapshot.root(), matcher, lowered, options.per_file);
      std::optional<ScoredVaultTextMatch> cut;
      for (size_t run; (run = next.fetch_add(kRun)) < keys.size();) {
        for (size_t i = run, end = std::min(keys.size(), run + kRun); i < end; ++i) {
          scanner.scan(*keys[i], cut ? &*cut : nullptr, mine);
          if (trims && mine.size() > high) {
            std::sort(mine.begin(), mine.end(), scored_text_match_order);
            mine.resize(keep);
            cut = mine.back();
          }
        }
      }
    } catch (...) {
      // A failed worker ends; the others carry on with theirs.
      return;
    }
    std::lock_guard<std::mutex> lock(shared.mu);
    auto& r = shared.results;
    r.insert(r.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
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
