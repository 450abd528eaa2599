#include "link_keys.hpp"

#include <algorithm>

#include "path_text.hpp"
#include "quillo/notes/image_paths.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::link_index {

std::optional<std::string> clean_target(std::string_view target) {
  std::string_view t = unicode::trim(target);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 4 && t.substr(0, 2) == "[[" && t.substr(t.size() - 2) == "]]") t = t.substr(2, t.size() - 4);
  t = unicode::trim(t);
  if (size_t bar = t.find('|'); bar != std::string_view::npos) t = t.substr(0, bar);
  t = unicode::trim(t);
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  t = unicode::trim(t);
  if (t.empty()) return std::nullopt;
  std::string unescaped;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == ' ') continue;  // the space follows
    unescaped += t[i];
  }
  std::string decoded = image_paths::decode_percent_encoded_path(unescaped);
  std::string_view d = unicode::trim(decoded);
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

std::optional<std::string_view> normalised_last_name(std::string_view cleaned) {
  // Without a list of components: forward, that no ".." climbs above the start; backward, the
  // last name that no later ".." takes back.
  size_t depth = 0;
  for (size_t i = 0; i <= cleaned.size();) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view c = cleaned.substr(i, j - i);
    if (c == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  size_t taken_back = 0;
  for (size_t end = cleaned.size();;) {
    size_t slash = end == 0 ? std::string_view::npos : cleaned.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view c = cleaned.substr(begin, end - begin);
    if (c == "..") ++taken_back;
    else if (!c.empty() && c != ".") {
      if (taken_back == 0) return c;
      --taken_back;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    end = slash;
  }
}

bool climbs(std::string_view cleaned) {
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (cleaned.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string normalize_title_key(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  return ascii::to_lower(t);
}

std::string normalize_title_relaxed_key(std::string_view text) {
  std::string key = normalize_title_key(text);
  std::string out;
  for (char c : key)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  return out;
}

void title_key_into(std::string_view text, std::string& out) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  out.assign(t);
  for (char& c : out) c = ascii::to_lower(c);
}

void relaxed_key_into(std::string_view text, std::string& out) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  out.clear();
  for (char c : t) {
    c = ascii::to_lower(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  }
}

namespace {

// What add_link_keys computes, without making a text per key: each key is built in one
// scratch text of the thread and only its hash kept. The parts a key is made of are views into
// the one target, and for most targets (a bare title) several are the same view: a key made of
// the same view as the last one of its kind is not made again.
class LinkKeyHashes {
 public:
  explicit LinkKeyHashes(std::vector<uint32_t>& keys) : keys_(keys) {}

  // ascii::to_lower(text)
  void lower(std::string_view text) {
    if (lowered_.same(text)) return again(lowered_);
    scratch_.assign(text);
    for (char& c : scratch_) c = ascii::to_lower(c);
    add(lowered_, text);
  }
  // normalize_title_key(text)
  void title_key(std::string_view text) { lower(title_key_text(text)); }
  // normalize_title_relaxed_key(text)
  void relaxed_key(std::string_view text) {
    const std::string_view t = title_key_text(text);
    if (relaxed_.same(t)) return again(relaxed_);
    scratch_.clear();
    for (char c : t) {
      c = ascii::to_lower(c);
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) scratch_ += c;
    }
    add(relaxed_, t);
  }
  void text(std::string_view text) {
    scratch_.assign(text);
    Last none;
    add(none, text);
  }

 private:
  // The view the last key of a kind was made of, and what it added.
  struct Last {
    const char* data = nullptr;
    size_t size = 0;
    bool added = false;
    uint32_t hash = 0;
    bool same(std::string_view v) const { return data != nullptr && v.data() == data && v.size() == size; }
  };
  // normalize_title_key before lowering.
  static std::string_view title_key_text(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (ends_with_md(t)) t.remove_suffix(3);
    return t;
  }
  void add(Last& last, std::string_view from) {
    last = Last{from.data(), from.size(), !scratch_.empty(), 0};
    if (!last.added) return;
    last.hash = link_key_hash(scratch_);
    keys_.push_back(last.hash);
  }
  void again(const Last& last) {
    if (last.added) keys_.push_back(last.hash);
  }

  std::vector<uint32_t>& keys_;
  Last lowered_, relaxed_;
  static thread_local std::string scratch_;
};

thread_local std::string LinkKeyHashes::scratch_;

}  // namespace

void add_link_keys(std::string_view target, std::vector<uint32_t>& keys) {
  // A target without brackets, alias, heading or escapes is its own cleaned form.
  std::string_view cleaned = unicode::trim(target);
  std::optional<std::string> general;
  if (cleaned.empty() || cleaned.find_first_of("[]|#\\%") != std::string_view::npos) {
    general = clean_target(target);
    if (!general) return;  // never resolves
    cleaned = *general;
  }
  LinkKeyHashes add(keys);
  auto stem = file_stem(cleaned);
  add.lower(stem ? *stem : cleaned);
  if (auto last = normalised_last_name(cleaned)) {
    add.lower(split_name(*last).first);
    add.lower(*last);  // the note it names with ".md" added
  }
  add.title_key(cleaned);
  add.title_key(title_part(cleaned));
  add.relaxed_key(cleaned);
  add.relaxed_key(stem ? *stem : cleaned);
  if (climbs(cleaned)) add.text(kClimbingKey);
}

void sort_unique(std::vector<uint32_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace quillo::link_index
