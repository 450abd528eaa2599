/*
 * Loads a tokenizer.json and turns UTF-8 text into token ids with byte offsets into that text.
 * from_json checks the settings, refuses those it can't reproduce and fills an Impl, which encode
 * then reads without changing it. encode cuts out the added tokens, normalises the text between
 * them and hands it to run, which recurses through the pre-tokenizer stages and ends in bpe for
 * each final piece. A Ctx carries the output, the scratch buffers and the done flag of one call;
 * the token limit or a failed search sets that flag, and the loops on the way back up stop on it.
 */
#include "quillo/tokenizer/tokenizer.hpp"

#include <fcntl.h>
#include <oniguruma.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <variant>

#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "tokenizer_unicode.hpp"

namespace quillo::tokenizer {

using json = nlohmann::json;
using detail::Align;
using detail::NormStr;
using detail::View;

namespace {

// ---------------------------------------------------------------------------------------------
// Regular expressions (Oniguruma, its default syntax, UTF-8): the syntax tokenizer.json uses.

class Regex {
 public:
  // Returns the compiled pattern, or an error that quotes the pattern and Oniguruma's message. The
  // library is initialised once for the process, before the first pattern is compiled, even when
  // several threads load tokenizers together.
  static Result<std::unique_ptr<Regex>> compile(const std::string& pattern) {
    static std::once_flag once;
    std::call_once(once, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    OnigRegex reg = nullptr;
    OnigErrorInfo info{};
    auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                     ONIG_SYNTAX_DEFAULT, &info);
    if (r != ONIG_NORMAL) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r, &info);
      return Error("invalid pattern " + json(pattern).dump() + ": " +
                   reinterpret_cast<const char*>(buf));
    }
    // The constructor is private, so std::make_unique can't reach it. From here the Regex owns
    // `reg` and frees it in its destructor, which is why copying is deleted.
    return std::unique_ptr<Regex>(new Regex(reg));
  }
  ~Regex() { onig_free(reg_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Searches the piece from byte `from` on; look-behind sees the piece back to its start, never
  // before it. False when nothing matches.
  Result<bool> search(View v, size_t from, OnigRegion* region, size_t& start, size_t& end) const {
    auto s = reinterpret_cast<const OnigUChar*>(v.text);
    // The piece's start and the search start are passed separately: the first bounds look-behind,
    // the second is where matching may begin.
    int r = onig_search(reg_, s, s + v.size, s + from, s + v.size, region, ONIG_OPTION_NONE);
    // ONIG_MISMATCH is itself negative, so it has to be told apart before the test for errors
    // below.
    if (r == ONIG_MISMATCH) return false;
    if (r < 0) {
      OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(buf, r);
      return Error(std::string("pattern search failed: ") + reinterpret_cast<const char*>(buf));
    }
    // Group 0 is the whole match. Its positions count bytes from the start of the piece, not from
    // `from`.
    start = static_cast<size_t>(region->beg[0]);
    end = static_cast<size_t>(region->end[0]);
    return true;
  }

 private:
  explicit Regex(OnigRegex reg) : reg_(reg) {}
  OnigRegex reg_;
};

// A String split pattern is matched literally, as a regular expression with its
// metacharacters escaped.
std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    // strchr also finds the terminating zero of its list, so a NUL in the pattern needs the extra
    // test or it would get a backslash.
    if (std::strchr("\\.+*?()|[]{}^$#&-~", c) && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Alternatives are tried in order. `\s+(?!\S)` gives back the last space before a word, so that
// the word can take it through ` ?\p{L}+`: "a  b" splits into "a", " " and " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The byte-level alphabet: every byte as a printable character.
std::array<std::string, 256> byte_level_alphabet() {
  std::array<std::string, 256> table;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    // Bytes that are visible characters in Latin-1 stand for themselves. The other 68, among them
    // the space and 0xAD, get code points from 256 upwards in byte order. The space is the 33rd of
    // these, so n is 32 and it becomes U+0120; the last, 0xAD, becomes U+0143. Every result is
    // below U+0800 and so takes one or two bytes in UTF-8.
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
    utf8::append(table[static_cast<size_t>(b)], cp);
  }
  return table;
}

// The table is built on first use and shared afterwards; initialisation of a local static is
// thread-safe.
const std::array<std::string, 256>& alphabet() {
  static const std::array<std::string, 256> table = byte_level_alphabet();
  return table;
}

// ---------------------------------------------------------------------------------------------
// Configuration.

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One Split pre-tokenizer. `invert` swaps the roles of matches and of the text between them before
// `behavior` is applied.
struct SplitStage {
  std::unique_ptr<Regex> regex;
  Behavior behavior;
  bool invert;
};

// One ByteLevel pre-tokenizer. With `use_regex` off the piece is mapped to the byte alphabet
// whole, without being split first.
struct ByteLevelStage {
  bool add_prefix_space;
  bool use_regex;
};

using Stage = std::variant<SplitStage, ByteLevelStage>;

// `single_word`, `lstrip` and `rstrip` are applied by find_added. `normalized` selects the
// matcher, and with it the text, in which the token is looked for.
struct AddedToken {
  std::string content;
  uint32_t id;
  bool single_word, lstrip, rstrip, normalized, special;
};

// Leftmost-longest matching of a few literal patterns.
struct Matcher {
  // `patterns` and `tokens` run in parallel, and `by_first` holds indices into both, grouped by
  // the pattern's first byte. The token pointers are not owned; they point at objects held by
  // Impl::added. Call add for each pattern first, then build once, as find sees nothing before
  // that.
  std::vector<std::string> patterns;
  std::vector<const AddedToken*> tokens;
  std::array<std::vector<uint32_t>, 256> by_first;  // longest first

  void add(std::string pattern, const AddedToken* token) {
    // An empty pattern has no first byte to be filed under, and matching it would not move the
    // search forward.
    if (pattern.empty()) return;
    patterns.push_back(std::move(pattern));
    tokens.push_back(token);
  }
  void build() {
    for (uint32_t i = 0; i < patterns.size(); ++i)
      by_first[static_cast<unsigned char>(patterns[i][0])].push_back(i);
    // Trying longer patterns first makes the first hit the longest one at that position: with "<a"
    // and "<a>" the text "<a>" gives the second. The stable sort keeps patterns of equal length in
    // the order they were added.
    for (auto& list : by_first)
      std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
        return patterns[a].size() > patterns[b].size();
      });
  }
  bool empty() const { return patterns.empty(); }

  // First match at or after `from`: position and pattern index.
  bool find(std::string_view text, size_t from, size_t& pos, uint32_t& which) const {
    for (size_t i = from; i < text.size(); ++i) {
      const auto& list = by_first[static_cast<unsigned char>(text[i])];
      if (list.empty()) continue;
      for (uint32_t p : list) {
        const std::string& pat = patterns[p];
        // The length test comes first so that memcmp doesn't read past the end of the text. `i` is
        // below text.size(), so the subtraction can't wrap.
        if (pat.size() <= text.size() - i && std::memcmp(text.data() + i, pat.data(), pat.size()) == 0) {
          pos = i;
          which = p;
          return true;
        }
      }
    }
    return false;
  }
};

// The transparent hash, together with std::equal_to<>, lets the maps be searched with a
// string_view without building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What a pair of ids merges into, and how early: a lower rank is merged first.
struct MergeInfo {
  uint32_t rank;
  uint32_t new_id;
};

}  // namespace

// The loaded tokenizer. encode takes it as const and keeps its working state in a Ctx of its own.
struct Tokenizer::Impl {
  // Model.
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> vocab;
  // -1 marks a character without a token. The signed 64-bit type holds that mark beside the full
  // range of 32-bit ids.
  std::vector<int64_t> small_char_ids;  // ids of one-character tokens below U+0800
  // The key is the left id in the high 32 bits and the right id in the low 32, so the pairs (5, 7)
  // and (7, 5) stay distinct.
  std::unordered_map<uint64_t, MergeInfo> merges;
  // When unset, bpe drops characters that the vocabulary lacks.
  std::optional<uint32_t> unk_id;
  // Makes a run of neighbouring unknown characters one unknown token instead of one token each.
  bool fuse_unk = false;
  bool ignore_merges = false;

  // Pipeline.
  int nfc_count = 0;  // NFC applications in a row (a Sequence of them)
  // In the order they are applied, nested Sequences flattened. The index of a stage is also its
  // depth in run and its slot in Ctx::scratch.
  std::vector<Stage> stages;
  std::unique_ptr<Regex> byte_level_regex;

  // Added tokens.
  std::vector<std::unique_ptr<AddedToken>> added;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> added_ids;
  // The first is matched against the original text, the second against the normalised text left
  // between the first one's matches.
  Matcher raw_matcher, normalized_matcher;

  // Id of the single character of `n` bytes at `p`, which must be valid UTF-8. One or two bytes
  // encode a code point below 0x800, so the index stays inside the table; longer characters go
  // through the hash map.
  std::optional<uint32_t> char_id(const char* p, size_t n) const {
    if (n <= 2) {
      char32_t cp;
      detail::decode_utf8(std::string_view(p, n), 0, cp);
      int64_t id = small_char_ids[cp];
      if (id < 0) return std::nullopt;
      return static_cast<uint32_t>(id);
    }
    auto it = vocab.find(std::string_view(p, n));
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

using Impl = Tokenizer::Impl;

// ---------------------------------------------------------------------------------------------
// Loading.

Error field_error(const std::string& where, const std::string& what) {
  return Error(where + ": " + what);
}

// Without a fallback the field is required. A field that is present but not a boolean is an error
// even when there is a fallback, and that includes null.
Result<bool> get_bool(const json& obj, const char* key, const std::string& where,
                      std::optional<bool> fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (fallback) return *fallback;
    return field_error(where, std::string("missing field \"") + key + "\"");
  }
  if (!it->is_boolean())
    return field_error(where, std::string("field \"") + key + "\" must be true or false");
  return it->get<bool>();
}

Result<std::string> type_of(const json& obj, const std::string& where) {
  if (!obj.is_object()) return Error(where + " must be an object");
  auto it = obj.find("type");
  if (it == obj.end() || !it->is_string()) return Error(where + " has no \"type\"");
  return it->get<std::string>();
}

// A Sequence stage `where`: each stage of its list `key` through `load`, in order.
template <class Load>
Status load_sequence(const json& obj, const std::string& where, const char* key, Load&& load) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array())
    return Error(where + " Sequence needs a list \"" + key + "\"");
  // Stops at the first stage that fails to load and returns its error.
  for (const json& inner : *it) QUILLO_TRY(load(inner));
  return {};
}

// Null means no normalizer. Nested Sequences just add to the same count, since NFC is the one kind
// accepted.
Status load_normalizer(Impl& impl, const json& n) {
  if (n.is_null()) return {};
  auto type = type_of(n, "normalizer");
  QUILLO_TRY(type);
  if (*type == "NFC") {
    // NFC as the reference library computes it, on Unicode 9.0 tables: ICU's data with every
    // code point assigned after 9.0 treated as unassigned (detail::nfc), so ids match the ones
    // the model was trained on even for marks newer than those tables.
    ++impl.nfc_count;
    return {};
  }
  if (*type == "Sequence") {
    return load_sequence(n, "normalizer", "normalizers",
                         [&](const json& inner) { return load_normalizer(impl, inner); });
  }
  return Error("unsupported normalizer type " + json(*type).dump());
}

// Appends to impl.stages in document order, recursing into Sequences. Null adds no stage, so the
// text then reaches bpe unsplit.
Status load_pre_tokenizer(Impl& impl, const json& p) {
  if (p.is_null()) return {};
  auto type = type_of(p, "pre-tokenizer");
  QUILLO_TRY(type);
  if (*type == "Sequence") {
    return load_sequence(p, "pre-tokenizer", "pretokenizers",
                         [&](const json& inner) { return load_pre_tokenizer(impl, inner); });
  }
  if (*type == "Split") {
    const std::string where = "pre-tokenizer Split";
    auto pat = p.find("pattern");
    // Requiring exactly one key rules out a pattern that gives both a Regex and a String.
    if (pat == p.end() || !pat->is_object() || pat->size() != 1)
      return field_error(where, "\"pattern\" must be {\"Regex\": ...} or {\"String\": ...}");
    std::string source;
    if (auto r = pat->find("Regex"); r != pat->end() && r->is_string()) {
      source = r->get<std::string>();
    } else if (auto s = pat->find("String"); s != pat->end() && s->is_string()) {
      source = escape_pattern(s->get<std::string>());
    } else {
      return field_error(where, "\"pattern\" must be {\"Regex\": ...} or {\"String\": ...}");
    }
    auto regex = Regex::compile(source);
    if (!regex.ok()) return std::move(regex).error().context(where);
    auto beh = p.find("behavior");
    if (beh == p.end() || !beh->is_string()) return field_error(where, "missing field \"behavior\"");
    static const std::pair<const char*, Behavior> names[] = {
        {"Removed", Behavior::Removed},
        {"Isolated", Behavior::Isolated},
        {"MergedWithPrevious", Behavior::MergedWithPrevious},
        {"MergedWithNext", Behavior::MergedWithNext},
        {"Contiguous", Behavior::Contiguous}};
    std::optional<Behavior> behavior;
    for (const auto& [name, b] : names)
      if (*beh == name) behavior = b;
    // No name matched, or the value was of another type's making; either way `behavior` is still
    // unset.
    if (!behavior) return field_error(where, "unknown behavior " + beh->dump());
    auto invert = get_bool(p, "invert", where, std::nullopt);
    QUILLO_TRY(invert);
    impl.stages.emplace_back(SplitStage{std::move(regex).value(), *behavior, *invert});
    return {};
  }
  if (*type == "ByteLevel") {
    const std::string where = "pre-tokenizer ByteLevel";
    auto prefix = get_bool(p, "add_prefix_space", where, std::nullopt);
    QUILLO_TRY(prefix);
    auto trim = get_bool(p, "trim_offsets", where, std::nullopt);  // only used by post-processing
    QUILLO_TRY(trim);
    auto use_regex = get_bool(p, "use_regex", where, true);
    QUILLO_TRY(use_regex);
    // The pattern is fixed, so several ByteLevel stages share one compiled copy.
    if (*use_regex && !impl.byte_level_regex) {
      auto regex = Regex::compile(kByteLevelPattern);
      QUILLO_TRY(regex);
      impl.byte_level_regex = std::move(regex).value();
    }
    impl.stages.emplace_back(ByteLevelStage{*prefix, *use_regex});
    return {};
  }
  return Error("unsupported pre-tokenizer type " + json(*type).dump());
}

// Post-processors only matter here where they change tokens or offsets without special tokens.
Status check_post_processor(const json& p) {
  if (p.is_null()) return {};
  auto type = type_of(p, "post-processor");
  QUILLO_TRY(type);
  if (*type == "Sequence") {
    return load_sequence(p, "post-processor", "processors",
                         [](const json& inner) { return check_post_processor(inner); });
  }
  if (*type == "TemplateProcessing" || *type == "BertProcessing") return {};
  if (*type == "ByteLevel" || *type == "RobertaProcessing") {
    auto it = p.find("trim_offsets");
    // trim_offsets has to be present and false. A missing field is refused as well, because
    // trimming would change the offsets that encode reports.
    if (it != p.end() && it->is_boolean() && !it->get<bool>()) return {};
    return Error("post-processor " + *type + " with trim_offsets is not supported");
  }
  return Error("unsupported post-processor type " + json(*type).dump());
}

// On failure the error holds just the quoted token, for the caller to build into its own message.
Result<uint32_t> vocab_id(const Impl& impl, const std::string& token) {
  auto it = impl.vocab.find(token);
  if (it == impl.vocab.end()) return Error(json(token).dump());
  return it->second;
}

// Fills the model part of `impl`. The vocabulary is read before the unknown token and the merges,
// because both are resolved to ids through it.
Status load_model(Impl& impl, const json& m) {
  auto type = type_of(m, "model");
  QUILLO_TRY(type);
  if (*type != "BPE") return Error("unsupported model type " + json(*type).dump());
  const std::string where = "model";
  // A dropout of null or 0 has no effect and is accepted; other values would make the result
  // random.
  if (auto d = m.find("dropout"); d != m.end() && !d->is_null()) {
    if (!d->is_number() || d->get<double>() != 0.0) return Error("BPE dropout is not supported");
  }
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto it = m.find(key);
    if (it != m.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
      return Error(std::string("BPE ") + key + " is not supported");
  }
  auto fallback = get_bool(m, "byte_fallback", where, false);
  QUILLO_TRY(fallback);
  if (*fallback) return Error("BPE byte_fallback is not supported");
  auto fuse = get_bool(m, "fuse_unk", where, false);
  QUILLO_TRY(fuse);
  impl.fuse_unk = *fuse;
  auto ignore = get_bool(m, "ignore_merges", where, false);
  QUILLO_TRY(ignore);
  impl.ignore_merges = *ignore;

  auto v = m.find("vocab");
  if (v == m.end() || !v->is_object()) return Error("model has no \"vocab\" object");
  impl.vocab.reserve(v->size());
  // 0x800 slots cover every code point that UTF-8 encodes in one or two bytes, which is what
  // char_id relies on.
  impl.small_char_ids.assign(0x800, -1);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_number_unsigned() || it.value().get<uint64_t>() > UINT32_MAX)
      return Error("vocabulary id of " + json(it.key()).dump() + " is not an unsigned 32-bit integer");
    uint32_t id = it.value().get<uint32_t>();
    if (!utf8::is_valid(it.key())) return Error("vocabulary token is not valid UTF-8");
    impl.vocab.emplace(it.key(), id);
    const std::string& k = it.key();
    // True when the key is exactly one character. "ab" is two bytes long, but its first byte
    // announces a length of 1, so it is left out; "é" is two bytes and its first byte announces 2.
    if (!k.empty() && k.size() <= 2 && detail::utf8_length(static_cast<unsigned char>(k[0])) == k.size()) {
      char32_t cp;
      detail::decode_utf8(k, 0, cp);
      impl.small_char_ids[cp] = id;
    }
  }

  if (auto u = m.find("unk_token"); u != m.end() && !u->is_null()) {
    if (!u->is_string()) return Error("model \"unk_token\" must be a string");
    auto id = vocab_id(impl, u->get<std::string>());
    if (!id.ok()) return Error("the unknown token " + id.error().message() + " is not in the vocabulary");
    impl.unk_id = *id;
  }

  auto ms = m.find("merges");
  if (ms == m.end() || !ms->is_array()) return Error("model has no \"merges\" list");
  impl.merges.reserve(ms->size());
  // The rank is the position in the list, so earlier merges win in bpe.
  uint32_t rank = 0;
  for (const json& merge : *ms) {
    std::string a, b;
    if (merge.is_string()) {
      const std::string& s = merge.get_ref<const std::string&>();
      size_t space = s.find(' ');
      // The string form is cut at its first space: "a b" gives "a" and "b".
      if (space == std::string::npos) return Error("merge " + merge.dump() + " is not two tokens");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      a = merge[0].get<std::string>();
      b = merge[1].get<std::string>();
    } else {
      return Error("merge " + merge.dump() + " is not two tokens");
    }
    auto ia = vocab_id(impl, a);
    auto ib = vocab_id(impl, b);
    // The joined text must be a token too, as its id is what replaces the pair.
    auto ic = vocab_id(impl, a + b);
    if (!ia.ok() || !ib.ok() || !ic.ok())
      return Error("merge " + merge.dump() + " uses a token outside the vocabulary");
    // A repeated merge keeps its last rank, as the reference does.
    impl.merges[(uint64_t{*ia} << 32) | *ib] = MergeInfo{rank, *ic};
    ++rank;
  }
  return {};
}

// Reads the tokens into impl.added and added_ids. The matchers are filled later by from_json, once
// the normalizer is known.
Status load_added_tokens(Impl& impl, const json& list) {
  if (list.is_null()) return {};
  if (!list.is_array()) return Error("\"added_tokens\" must be a list");
  for (const json& t : list) {
    if (!t.is_object()) return Error("an added token must be an object");
    auto id = t.find("id");
    auto content = t.find("content");
    if (id == t.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX)
      return Error("added token " + t.dump() + " has no valid \"id\"");
    if (content == t.end() || !content->is_string())
      return Error("added token " + t.dump() + " has no \"content\"");
    const std::string where = "added token " + content->dump();
    auto token = std::make_unique<AddedToken>();
    token->content = content->get<std::string>();
    if (!utf8::is_valid(token->content)) return Error("added token content is not valid UTF-8");
    token->id = id->get<uint32_t>();
    // `flags` and `names` must list the fields in the same order, since the loop pairs them by
    // index.
    bool* flags[] = {&token->single_word, &token->lstrip, &token->rstrip, &token->normalized,
                     &token->special};
    const char* names[] = {"single_word", "lstrip", "rstrip", "normalized", "special"};
    for (int i = 0; i < 5; ++i) {
      auto f = get_bool(t, names[i], where, std::nullopt);
      QUILLO_TRY(f);
      *flags[i] = *f;
    }
    impl.added_ids[token->content] = token->id;
    // Each token has its own heap allocation, so its address stays the same when the vector grows.
    // The matchers keep such addresses.
    impl.added.push_back(std::move(token));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Encoding.

struct Sym {
  uint32_t id;
  int32_t prev, next;
  uint32_t len;
};

// A possible merge of the symbol at `pos` with the one to its right. Used with std::greater, this
// order puts the lowest rank at the front of the heap, and the leftmost among equals.
struct MergeCand {
  uint32_t rank;
  uint32_t pos;
  uint32_t new_id;
  bool operator>(const MergeCand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Buffers of one ByteLevel stage. Views passed to deeper stages point into them, so each stage
// needs its own pair.
struct StageScratch {
  NormStr prefixed;
  NormStr bytes;
};

// The state of a single encode call. The symbol list, heap and regex region are kept here so that
// their memory is reused from piece to piece.
struct Ctx {
  const Impl& impl;
  Encoding& out;
  size_t limit;
  bool done = false;
  Status failure;  // a failed search, which ends the run
  std::vector<StageScratch> scratch;
  OnigRegion* region;
  std::vector<Sym> syms;
  std::vector<MergeCand> heap;

  Ctx(const Impl& i, Encoding& o, size_t l) : impl(i), out(o), limit(l), region(onig_region_new()) {
    // Sized once and not changed afterwards: run holds a reference to an element while it recurses
    // into later stages.
    scratch.resize(i.stages.size());
  }
  ~Ctx() { onig_region_free(region, 1); }

  // `done` is set by the very token that reaches the limit, so callers have to check it before
  // they push another.
  void push(uint32_t id, size_t start, size_t end) {
    out.ids.push_back(id);
    out.offsets.push_back({start, end});
    if (out.ids.size() >= limit) done = true;
  }
};

// Offsets of a normalised byte range in the original text: the first byte's start and the last
// byte's end, as the reference maps them.
void push_view_token(Ctx& ctx, uint32_t id, View v, size_t begin, size_t end) {
  ctx.push(id, v.align[begin].start, v.align[end - 1].end);
}

// Turns one final piece into tokens. It makes one symbol per character, then repeatedly merges the
// adjacent pair of lowest rank until no known pair is left, and pushes the surviving symbols in
// text order.
void bpe(View v, Ctx& ctx) {
  const Impl& impl = ctx.impl;
  // With ignore_merges, a piece that is itself a token is taken whole. Other pieces still go
  // through the merges below.
  if (impl.ignore_merges) {
    auto it = impl.vocab.find(v.str());
    if (it != impl.vocab.end()) {
      push_view_token(ctx, it->second, v, 0, v.size);
      return;
    }
  }
  auto& syms = ctx.syms;
  syms.clear();
  // Links each symbol to an assumed right neighbour. The last one's link is corrected after the
  // loop.
  auto add = [&](uint32_t id, uint32_t len) {
    int32_t n = static_cast<int32_t>(syms.size());
    syms.push_back({id, n - 1, n + 1, len});
  };
  // An unknown character is held back rather than added at once, so that the next one can still be
  // fused with it. Two unknown characters of 3 bytes each give one symbol of length 6 with
  // fuse_unk and two of length 3 without it.
  bool has_unk = false;
  uint32_t unk_len = 0;
  for (size_t i = 0; i < v.size;) {
    size_t n = detail::utf8_length(static_cast<unsigned char>(v.text[i]));
    auto id = impl.char_id(v.text + i, n);
    if (id) {
      if (has_unk) {
        // The held unknown symbol has to go in before the known character to keep text order.
        add(*impl.unk_id, unk_len);
        has_unk = false;
      }
      add(*id, static_cast<uint32_t>(n));
    } else if (impl.unk_id) {
      if (has_unk && impl.fuse_unk) {
        unk_len += static_cast<uint32_t>(n);
      } else {
        if (has_unk) add(*impl.unk_id, unk_len);
        has_unk = true;
        unk_len = static_cast<uint32_t>(n);
      }
    }
    // Without an unknown token a character outside the vocabulary is dropped.
    i += n;
  }
  if (has_unk) add(*impl.unk_id, unk_len);
  // Happens when each character was dropped; syms.back() below needs at least one symbol.
  if (syms.empty()) return;
  syms.back().next = -1;

  // Lowest rank first, leftmost among equal ranks; stale candidates are skipped on pop.
  auto& heap = ctx.heap;
  heap.clear();
  auto lookup = [&](uint32_t a, uint32_t b) -> const MergeInfo* {
    auto it = impl.merges.find((uint64_t{a} << 32) | b);
    return it == impl.merges.end() ? nullptr : &it->second;
  };
  for (size_t i = 0; i + 1 < syms.size(); ++i)
    if (auto m = lookup(syms[i].id, syms[i + 1].id))
      heap.push_back({m->rank, static_cast<uint32_t>(i), m->new_id});
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    MergeCand top = heap.back();
    heap.pop_back();
    Sym& cur = syms[top.pos];
    // The symbol was swallowed by an earlier merge, or has become the last one and has nothing to
    // its right.
    if (cur.len == 0 || cur.next < 0) continue;
    Sym& right = syms[static_cast<size_t>(cur.next)];
    // The neighbours may have changed since this candidate was pushed, so the pair is looked up
    // again. For "a b c", if "b" and "c" merge first, the old candidate for "a" and "b" now sees
    // "a" and "bc" and is dropped unless that pair yields the same id.
    auto m = lookup(cur.id, right.id);
    if (!m || m->new_id != top.new_id) continue;
    cur.id = top.new_id;
    // The left symbol takes over the right one's bytes and links, and the right one stays in the
    // vector with length 0. Merging symbols 1 and 2 of lengths 2 and 3 leaves symbol 1 with length
    // 5. No index moves, so candidates already in the heap still point at the right slots.
    cur.len += right.len;
    right.len = 0;
    cur.next = right.next;
    if (cur.next >= 0) syms[static_cast<size_t>(cur.next)].prev = static_cast<int32_t>(top.pos);
    // The new id forms new pairs with both neighbours. A pair is filed under its left symbol,
    // hence cur.prev here and top.pos below.
    if (cur.prev >= 0) {
      if (auto p = lookup(syms[static_cast<size_t>(cur.prev)].id, cur.id)) {
        heap.push_back({p->rank, static_cast<uint32_t>(cur.prev), p->new_id});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
    if (cur.next >= 0) {
      if (auto p = lookup(cur.id, syms[static_cast<size_t>(cur.next)].id)) {
        heap.push_back({p->rank, top.pos, p->new_id});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
  }
  // Offsets count the kept symbols' lengths, as the reference does.
  size_t pos = 0;
  // A merge keeps the left slot, so walking the vector in order is walking the text in order.
  for (const Sym& s : syms) {
    if (s.len == 0) continue;
    push_view_token(ctx, s.id, v, pos, pos + s.len);
    pos += s.len;
    if (ctx.done) return;
  }
}

void run(size_t stage, View v, Ctx& ctx);

// Splits `v` by a regex with one of the delimiter behaviours, calling emit(begin, end) for every
// kept piece as soon as it is final.
template <class Emit>
void split_view(const Regex& re, View v, Behavior behavior, bool invert, Ctx& ctx, Emit&& emit) {
  // `has` says that the piece ps..pe is pending and may still grow; `prev` says whether the last
  // raw piece was a match. Just the three merging behaviours use them.
  bool has = false, prev = false;
  size_t ps = 0, pe = 0;
  // Takes the matches and the gaps between them in text order and decides what becomes a piece.
  // Splitting "a--b" on "-" gives a, -, -, b for Isolated; a, b for Removed; a, --, b for
  // Contiguous; a-, -, b for MergedWithPrevious; a, -, -b for MergedWithNext.
  auto raw = [&](size_t s, size_t e, bool match) {
    if (invert) match = !match;
    switch (behavior) {
      case Behavior::Isolated:
        emit(s, e);
        break;
      case Behavior::Removed:
        if (!match) emit(s, e);
        break;
      case Behavior::Contiguous:
      case Behavior::MergedWithPrevious:
      case Behavior::MergedWithNext: {
        bool extend = behavior == Behavior::Contiguous           ? match == prev
                      : behavior == Behavior::MergedWithPrevious ? match && !prev
                                                                 : prev && !match;
        if (has && extend) {
          pe = e;
        } else {
          if (has) emit(ps, pe);
          ps = s;
          pe = e;
          has = true;
        }
        prev = match;
        break;
      }
    }
  };
  // `last_end` is where the next search starts and `prev_end` is where the pending gap starts.
  // They part when an empty match is stepped over: the search moves on, but the skipped character
  // still belongs to the gap.
  size_t last_end = 0, prev_end = 0;
  bool have_last_match = false;
  size_t last_match_end = 0;
  // The bound includes v.size, so a pattern that can match nothing is also tried at the very end
  // of the piece.
  while (!ctx.done && last_end <= v.size) {
    size_t s, e;
    // The region is shared with the searches of deeper stages. The positions are copied into `s`
    // and `e` before emit can start one of those, so overwriting the region does no harm.
    auto found = re.search(v, last_end, ctx.region, s, e);
    if (!found) ctx.failure = std::move(found).error();
    if (!found || !*found) break;
    // An empty match right where the previous match ended is skipped: step one character on.
    if (s == e && have_last_match && last_match_end == e) {
      // Without this step the same empty match would be found again without end. Moving by a whole
      // character keeps the search on a character boundary; at the end of the piece, adding 1
      // makes the loop stop.
      last_end += last_end < v.size ? detail::utf8_length(static_cast<unsigned char>(v.text[last_end])) : 1;
      continue;
    }
    last_end = e;
    have_last_match = true;
    last_match_end = e;
    if (prev_end != s) raw(prev_end, s, false);
    // Emitting the gap may have reached the token limit or failed in a deeper stage.
    if (ctx.done) return;
    raw(s, e, true);
    prev_end = e;
  }
  if (!ctx.failure.ok()) {
    // Makes the enclosing splits and encode stop too; encode then returns the stored failure.
    ctx.done = true;
    return;
  }
  if (ctx.done) return;
  // The text after the last match, or the whole piece if nothing matched.
  if (prev_end != v.size) raw(prev_end, v.size, false);
  if (has && !ctx.done) emit(ps, pe);
}

void byte_level(View v, NormStr& out) {
  out.clear();
  const auto& table = alphabet();
  for (size_t i = 0; i < v.size; ++i) {
    const std::string& c = table[static_cast<unsigned char>(v.text[i])];
    out.text.append(c);
    // Each output byte takes over the alignment of the input byte it stands for. A space becomes
    // the two bytes of U+0120, and both point back to the space, so offsets survive the change of
    // length.
    out.align.insert(out.align.end(), c.size(), v.align[i]);
  }
}

// Applies stage number `stage` to the piece and passes each resulting piece on to the next stage
// at once, depth first. Tokens therefore come out in text order, and the work can stop as soon as
// the limit is reached.
void run(size_t stage, View v, Ctx& ctx) {
  // Splits can produce empty pieces, for example from an empty match. They give no token, and
  // v.text[0] below needs at least one byte.
  if (ctx.done || v.size == 0) return;
  if (stage == ctx.impl.stages.size()) {
    bpe(v, ctx);
    return;
  }
  const Stage& st = ctx.impl.stages[stage];
  if (const auto* split = std::get_if<SplitStage>(&st)) {
    split_view(*split->regex, v, split->behavior, split->invert, ctx,
               [&](size_t b, size_t e) { run(stage + 1, v.sub(b, e), ctx); });
    return;
  }
  const auto& bl = std::get<ByteLevelStage>(st);
  StageScratch& scratch = ctx.scratch[stage];
  View src = v;
  // This applies to each piece that reaches the stage, not just to the start of the text.
  if (bl.add_prefix_space && v.text[0] != ' ') {
    // The added space takes the alignment of the character it is put before.
    NormStr& p = scratch.prefixed;
    p.clear();
    p.text.push_back(' ');
    p.align.push_back(v.align[0]);
    p.text.append(v.text, v.size);
    p.align.insert(p.align.end(), v.align, v.align + v.size);
    src = detail::view_of(p);
  }
  auto transform = [&](View piece) {
    if (piece.size == 0) return;
    // The buffer is overwritten for each piece. That works because the nested run has finished
    // with the previous contents before the next piece arrives.
    byte_level(piece, scratch.bytes);
    run(stage + 1, detail::view_of(scratch.bytes), ctx);
  };
  if (bl.use_regex) {
    // Isolated keeps the matches and the gaps alike, so no byte of the piece is lost.
    split_view(*ctx.impl.byte_level_regex, src, Behavior::Isolated, false, ctx,
               [&](size_t b, size_t e) { transform(src.sub(b, e)); });
  } else {
    transform(src);
  }
}

struct Match {
  size_t start, end;
  const AddedToken* token;  // null for the text between matches
};

// Start of the character that ends just before `pos`, found by stepping back over UTF-8
// continuation bytes. `pos` must be greater than 0.
size_t prev_char_start(std::string_view s, size_t pos) {
  size_t i = pos - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The added-token split of one text: matches (with their single_word, lstrip and rstrip rules)
// and the text between them.
void find_added(const Matcher& matcher, std::string_view s, std::vector<Match>& out) {
  out.clear();
  // `start_offset` is the end of the last accepted match, while `from` is where the next search
  // begins. A rejected match moves just `from`, so its text stays part of the surrounding gap.
  size_t start_offset = 0;
  size_t from = 0;
  size_t pos;
  uint32_t which;
  while (from < s.size() && matcher.find(s, from, pos, which)) {
    const AddedToken* token = matcher.tokens[which];
    size_t start = pos, stop = pos + matcher.patterns[which].size();
    from = stop;
    char32_t cp;
    if (token->single_word) {
      bool word_before = false, word_after = false;
      if (start > 0) {
        detail::decode_utf8(s, prev_char_start(s, start), cp);
        word_before = detail::is_word_char(cp);
      }
      if (stop < s.size()) {
        detail::decode_utf8(s, stop, cp);
        word_after = detail::is_word_char(cp);
      }
      // A single_word token must not touch a word character on either side: "cat" is refused in
      // "cats" but accepted in "cat.".
      if (word_before || word_after) continue;
    }
    if (token->lstrip) {
      size_t newstart = start;
      while (newstart > 0) {
        size_t p = prev_char_start(s, newstart);
        detail::decode_utf8(s, p, cp);
        if (!detail::is_whitespace(cp)) break;
        newstart = p;
      }
      // Stops the strip at the end of the previous match. In "<a> <b>", if "<a>" has already taken
      // the space by rstrip, the token "<b>" starts at 4 and not at 3.
      start = std::max(newstart, start_offset);
    }
    if (token->rstrip) {
      while (stop < s.size()) {
        size_t n = detail::decode_utf8(s, stop, cp);
        if (!detail::is_whitespace(cp)) break;
        stop += n;
      }
    }
    if (start_offset < start) out.push_back({start_offset, start, nullptr});
    out.push_back({start, stop, token});
    start_offset = stop;
  }
  if (start_offset < s.size()) out.push_back({start_offset, s.size(), nullptr});
}

}  // namespace

// The matchers are built last: they need the added tokens, and the normalised patterns also need
// the NFC count from load_normalizer.
Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  json doc;
  // The JSON library reports bad input by throwing; the exception is turned into an Error here.
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
  if (!doc.is_object()) return Error("a tokenizer.json must hold an object");
  for (const char* key : {"truncation", "padding"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null()) return Error(std::string(key) + " is not supported");
  }
  auto impl = std::make_shared<Impl>();
  auto model = doc.find("model");
  if (model == doc.end()) return Error("a tokenizer.json needs a \"model\"");
  QUILLO_TRY(load_model(*impl, *model));
  // A missing section is read as null, which the loaders below take to mean that there is nothing
  // to load.
  auto get = [&](const char* key) -> const json& {
    static const json null;
    auto it = doc.find(key);
    return it == doc.end() ? null : *it;
  };
  QUILLO_TRY(load_normalizer(*impl, get("normalizer")));
  QUILLO_TRY(load_pre_tokenizer(*impl, get("pre_tokenizer")));
  QUILLO_TRY(check_post_processor(get("post_processor")));
  QUILLO_TRY(load_added_tokens(*impl, get("added_tokens")));

  // Added tokens marked `normalized` are matched in the normalised text, in normalised form.
  for (const auto& t : impl->added) {
    if (!t->normalized) {
      impl->raw_matcher.add(t->content, t.get());
      continue;
    }
    std::string pattern = t->content;
    // Applies NFC as many times as encode does to the text, so that pattern and text are compared
    // in the same form.
    for (int i = 0; i < impl->nfc_count; ++i) {
      NormStr src, out;
      detail::append_identity(src, pattern, 0);
      detail::nfc(detail::view_of(src), out);
      pattern = out.text;
    }
    impl->normalized_matcher.add(std::move(pattern), t.get());
  }
  impl->raw_matcher.build();
  impl->normalized_matcher.build();
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::move(text).error();
  return from_json(*text);
}

// Added tokens are looked up first, so they take precedence over a vocabulary entry with the same
// text.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_ids.find(token); it != impl_->added_ids.end()) return it->second;
  if (auto it = impl_->vocab.find(token); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

// Returns at most `max_tokens` tokens. A limit of 0 or an empty text gives an empty result, not an
// error.
Result<Encoding> Tokenizer::encode(std::string_view text, size_t max_tokens) const {
  // The code further on takes a character's length from its first byte and reads that many bytes,
  // so broken UTF-8 has to be stopped here.
  if (!utf8::is_valid(text)) return Error("the text is not valid UTF-8");
  // Positions in the text are passed on as 32-bit values.
  if (text.size() >= UINT32_MAX) return Error("the text is too long to tokenize");
  Encoding out;
  if (max_tokens == 0 || text.empty()) return out;
  const Impl& impl = *impl_;
  Ctx ctx(impl, out, max_tokens);
  std::vector<Match> raw, normalized;
  find_added(impl.raw_matcher, text, raw);
  NormStr seg, tmp;
  for (const Match& m : raw) {
    if (ctx.done) break;
    if (m.token) {
      // Raw matches were found in the original text, so their positions are the offsets and need
      // no mapping.
      ctx.push(m.token->id, m.start, m.end);
      continue;
    }
    seg.clear();
    // The segment's start goes along with its text, because reported offsets count from the start
    // of the whole text and not of the segment.
    detail::append_identity(seg, text.substr(m.start, m.end - m.start), static_cast<uint32_t>(m.start));
    for (int i = 0; i < impl.nfc_count; ++i) {
      detail::nfc(detail::view_of(seg), tmp);
      // Each pass writes to `tmp` and swaps, so the latest form is in `seg` whatever the number of
      // passes, including none.
      std::swap(seg, tmp);
    }
    // Taken after the last swap, because the view points into seg's buffers. `seg` must stay
    // unchanged while `sv` is in use.
    View sv = detail::view_of(seg);
    if (impl.normalized_matcher.empty()) {
      run(0, sv, ctx);
      continue;
    }
    find_added(impl.normalized_matcher, seg.text, normalized);
    // These positions refer to the normalised segment, so tokens go through push_view_token to get
    // offsets in the original text.
    for (const Match& n : normalized) {
      if (ctx.done) break;
      if (n.token)
        push_view_token(ctx, n.token->id, sv, n.start, n.end);
      else
        run(0, sv.sub(n.start, n.end), ctx);
    }
  }
  // A failed search discards the tokens gathered so far instead of returning a partial result.
  if (!ctx.failure.ok()) return ctx.failure.error();
  if (out.ids.size() > max_tokens) {
    out.ids.resize(max_tokens);
    out.offsets.resize(max_tokens);
  }
  return out;
}

}  // namespace quillo::tokenizer
