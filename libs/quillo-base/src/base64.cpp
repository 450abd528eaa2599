/*
 * Converts bytes to padded base64 text and back, with + and / as the last two symbols. Encoding
 * sizes its output up front and fills it by index, three bytes to four symbols. Decoding runs
 * through decode_strict, which reports what is wrong and at which offset; decode wraps it and
 * turns every such error into nullopt.
 */
#include "quillo/base/base64.hpp"

namespace quillo::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like any other foreign character, so padding outside the tail of the last group is
// reported as invalid.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(const uint8_t* p, size_t n) {
  std::string out;
  // The writes below go by index and never grow the string, so this length must include the padded
  // final group.
  out.resize(encoded_length(n));
  size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One byte left gives two symbols and "==", two give three and "=": the single byte "M" (0x4D)
  // becomes "TQ==".
  if (size_t rest = n - i) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Result<std::string> decode_strict(std::string_view t) {
  if (t.size() % 4) return Error("invalid length " + std::to_string(t.size()) + ", not a multiple of 4");
  std::string out;
  out.reserve(t.size() / 4 * 3);
  auto bad = [&](size_t at) {
    unsigned char c = static_cast<unsigned char>(t[at]);
    std::string shown = c >= 0x20 && c < 0x7F ? std::string("`") + char(c) + "`" : "byte " + std::to_string(c);
    return Error("invalid character " + shown + " at offset " + std::to_string(at));
  };
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int a = value_of(t[i]), b = value_of(t[i + 1]);
    if (a < 0) return bad(i);
    if (b < 0) return bad(i + 1);
    int pad = 0;
    // Only the last group may be padded. In "TQ=x" the fourth symbol is no '=', so pad stays 0 and
    // the '=' fails at offset 2.
    if (last && t[i + 3] == '=') pad = t[i + 2] == '=' ? 2 : 1;
    int c = pad == 2 ? 0 : value_of(t[i + 2]);
    int d = pad >= 1 ? 0 : value_of(t[i + 3]);
    if (c < 0) return bad(i + 2);
    if (d < 0) return bad(i + 3);
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(v & 0xFF));
    // Non-canonical trailing bits mean the text was not produced by an encoder.
    if ((pad == 2 && (b & 15)) || (pad == 1 && (c & 3)))
      return Error("invalid last symbol at offset " + std::to_string(i + 3 - pad));
  }
  return out;
}

std::optional<std::string> decode(std::string_view t) {
  Result<std::string> r = decode_strict(t);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace quillo::base64
