#include "tokenizer_unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cassert>

#include "quillo/base/utf8.hpp"

namespace quillo::tokenizer::detail {

void append_identity(NormStr& out, std::string_view src, uint32_t base) {
  out.text.append(src);
  out.align.reserve(out.align.size() + src.size());
  size_t i = 0;
  while (i < src.size()) {
    size_t n = utf8_length(static_cast<unsigned char>(src[i]));
    Align a{base + static_cast<uint32_t>(i), base + static_cast<uint32_t>(i + n)};
    for (size_t k = 0; k < n; ++k) out.align.push_back(a);
    i += n;
  }
}

namespace {

const UNormalizer2* nfc_instance() {
  static const UNormalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* p = unorm2_getNFCInstance(&err);
    assert(U_SUCCESS(err) && p);
    return p;
  }();
  return n;
}

// The reference library's NFC runs on Unicode 9.0 tables, and the model was trained on its ids:
// a code point first assigned after 9.0 is, for it, unassigned (combining class 0, never
// decomposed, never composed). We keep ICU for everything it assigned by then and filter each of
// its per-character answers below through the character's age (`u_charAge`), which is exactly
// normalising the runs between such code points separately. Classes and decompositions of
// characters already assigned never change (Unicode's stability policy), so nothing else differs.
bool newer_than_reference(UChar32 c) {
  if (c < 0x0560) return false;  // the first code point assigned after 9.0 is U+0560
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] > 9;
}

uint8_t combining_class(const UNormalizer2* n, UChar32 c) {
  return newer_than_reference(c) ? 0 : static_cast<uint8_t>(unorm2_getCombiningClass(n, c));
}

struct Mark {
  char32_t cp;
  uint8_t ccc;
  int change;  // as the reference's transform: 0 replaces, >0 inserts, <0 also absorbs
};

// Full canonical decomposition of one code point, or just the code point.
void decompose(const UNormalizer2* n, char32_t cp, std::vector<Mark>& out) {
  UChar buf[32];
  UErrorCode err = U_ZERO_ERROR;
  const bool newer = newer_than_reference(static_cast<UChar32>(cp));
  int32_t len = newer ? -1 : unorm2_getDecomposition(n, static_cast<UChar32>(cp), buf, 32, &err);
  if (len < 0 || U_FAILURE(err)) {
    out.push_back({cp, combining_class(n, static_cast<UChar32>(cp)), 0});
    return;
  }
  int32_t i = 0;
  bool first = true;
  while (i < len) {
    UChar32 c;
    U16_NEXT(buf, i, len, c);
    out.push_back({static_cast<char32_t>(c), combining_class(n, c), first ? 0 : 1});
    first = false;
  }
}

// One chunk that starts at a normalisation boundary: decompose, order the marks, compose, and
// lay the result out against the chunk's original bytes.
void nfc_chunk(const UNormalizer2* n, View in, NormStr& out, std::vector<Mark>& marks,
               std::vector<Mark>& composed, std::vector<Mark>& buffer) {
  marks.clear();
  std::string_view s = in.str();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_utf8(s, i, cp);
    decompose(n, cp, marks);
  }
  // Canonical ordering: a stable sort of every run of non-starters.
  for (size_t i = 0; i < marks.size();) {
    if (marks[i].ccc == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < marks.size() && marks[j].ccc != 0) ++j;
    std::stable_sort(marks.begin() + static_cast<long>(i), marks.begin() + static_cast<long>(j),
                     [](const Mark& a, const Mark& b) { return a.ccc < b.ccc; });
    i = j;
  }
  // Canonical composition; a composite takes over the changes of what it absorbs.
  composed.clear();
  buffer.clear();
  bool has_composee = false;
  Mark composee{};
  int last_ccc = -1;
  auto compose = [&](const Mark& k, const Mark& ch, Mark& r) {
    if (newer_than_reference(static_cast<UChar32>(k.cp)) || newer_than_reference(static_cast<UChar32>(ch.cp)))
      return false;
    UChar32 c = unorm2_composePair(n, static_cast<UChar32>(k.cp), static_cast<UChar32>(ch.cp));
    if (c < 0 || newer_than_reference(c)) return false;
    r = {static_cast<char32_t>(c), combining_class(n, c), k.change + ch.change - 1};
    return true;
  };
  for (const Mark& ch : marks) {
    if (!has_composee) {
      if (ch.ccc != 0) {
        composed.push_back(ch);
        continue;
      }
      composee = ch;
      has_composee = true;
      continue;
    }
    Mark r;
    if (last_ccc < 0) {
      if (compose(composee, ch, r)) {
        composee = r;
        continue;
      }
      if (ch.ccc == 0) {
        composed.push_back(composee);
        composee = ch;
        continue;
      }
      buffer.push_back(ch);
      last_ccc = ch.ccc;
      continue;
    }
    if (last_ccc >= ch.ccc) {
      if (ch.ccc == 0) {
        composed.push_back(composee);
        composed.insert(composed.end(), buffer.begin(), buffer.end());
        buffer.clear();
        composee = ch;
        last_ccc = -1;
        continue;
      }
      buffer.push_back(ch);
      last_ccc = ch.ccc;
      continue;
    }
    if (compose(composee, ch, r)) {
      composee = r;
      continue;
    }
    buffer.push_back(ch);
    last_ccc = ch.ccc;
  }
  if (has_composee) composed.push_back(composee);
  composed.insert(composed.end(), buffer.begin(), buffer.end());

  // Lay out: a replacing character takes the alignment of the next original character and
  // consumes it (and as many more as it absorbs); an inserted one repeats the previous one.
  size_t idx = 0;
  for (const Mark& m : composed) {
    Align a;
    if (m.change > 0) {
      a = idx == 0 ? Align{in.align[0].start, in.align[0].start} : in.align[idx - 1];
    } else {
      a = in.align[idx];
      int consume = 1 - m.change;
      for (int k = 0; k < consume && idx < in.size; ++k)
        idx += utf8_length(static_cast<unsigned char>(in.text[idx]));
    }
    size_t before = out.text.size();
    utf8::append(out.text, m.cp);
    out.align.insert(out.align.end(), out.text.size() - before, a);
  }
}

}  // namespace

void nfc(View in, NormStr& out) {
  out.clear();
  out.text.reserve(in.size);
  out.align.reserve(in.size);
  const UNormalizer2* n = nfc_instance();
  std::string_view s = in.str();
  std::vector<Mark> marks, composed, buffer;
  // Text splits into chunks at characters with a normalisation boundary before them; a chunk
  // of one character without a decomposition is already normalised and keeps its alignment.
  size_t chunk = 0;
  bool chunk_plain = true;
  auto flush = [&](size_t end) {
    if (end == chunk) return;
    if (chunk_plain) {
      out.text.append(s.substr(chunk, end - chunk));
      out.align.insert(out.align.end(), in.align + chunk, in.align + end);
    } else {
      nfc_chunk(n, in.sub(chunk, end), out, marks, composed, buffer);
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      chunk = i;
      chunk_plain = true;
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (unorm2_hasBoundaryBefore(n, static_cast<UChar32>(cp))) {
      flush(i);
      chunk = i;
      UChar buf[32];
      UErrorCode err = U_ZERO_ERROR;
      chunk_plain = unorm2_getDecomposition(n, static_cast<UChar32>(cp), buf, 32, &err) < 0;
    } else {
      chunk_plain = false;
    }
    i += len;
  }
  flush(s.size());
}

bool is_word_char(char32_t cp) {
  UChar32 c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
    return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

}  // namespace quillo::tokenizer::detail
