/*
 * Supplies the help text and the small helpers that commands use to read option values, parse
 * numbers, compare vectors and lay out reports. Failures travel back as Result errors, so a
 * command can pass them up unchanged or add context. The index handed to option_value belongs to
 * the caller's loop and is moved onto the value, so the loop's own increment then lands on the
 * next option. No state is kept between calls.
 */
#include "options.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "quillo/assets/model_assets.hpp"

namespace quillo::embed_cli {

const char* const kHelpText =
    "quillo-embed \xE2\x80\x94 local pplx-embed-v2-context-0.6b embedding runtime\n"
    "\n"
    "Usage:\n"
    "  quillo-embed serve      [options] [--socket <path>] [--idle-timeout-secs <n>]\n"
    "  quillo-embed status     [--socket <path>]\n"
    "  quillo-embed shutdown   [--socket <path>]\n"
    "  quillo-embed embed-text  <text...> [--socket <path>] [--priority query|index]\n"
    "  quillo-embed embed-image <path...> [--socket <path>] [--priority query|index]\n"
    "  quillo-embed index  [--vault <path>]\n"
    "  quillo-embed search [--vault <path>] --query <text> [--limit <n>] [--repeat <n>]\n"
    "  quillo-embed verify [options] [--reference <path>] [--text-only] [--timings]\n"
    "  quillo-embed bench  [options] [--images <path,...>] [--max-pixels <n>]\n"
    "  quillo-embed export-query-model --out <dir>\n"
    "\n"
    "Options:\n"
    "  --model-dir <path>  Model directory. Defaults to Quillo's own folder for the pinned\n"
    "                      pplx-embed-v2-context-0.6b revision.\n"
    "  --device <name>     metal (default) or cpu.\n"
    "  --dtype <name>      f16 (default), bf16 or f32.\n"
    "  --help, -h          Show this message.\n"
    "\n"
    "`serve` keeps the model loaded and answers the app and quillo-mcp over a unix\n"
    "socket, queries ahead of indexing. It exits by itself once it has been idle\n"
    "for --idle-timeout-secs (120 by default). The other commands start one when\n"
    "none is running.\n"
    "\n"
    "`index` embeds every note and image of a vault into its Smart Search index;\n"
    "`search` queries that index. Both default to the vault last opened in Quillo.\n"
    "\n"
    "`export-query-model` writes the int8 query model folder for the iPhone app\n"
    "from the downloaded model.\n";

// Writes the line and its feed in one call and by length, so a zero byte inside the text does not
// cut it short.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> option_value(const Args& args, size_t& i) {
  if (i + 1 >= args.size()) return Error("`" + args[i] + "` needs a value");
  return args[++i];
}

Result<uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return Error("cannot parse integer from empty string");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : t) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so `v` cannot wrap. With v = 1844674407370955161, a next digit 5
    // gives exactly the 64-bit maximum and passes; a 6 lowers the limit to 1844674407370955160 and
    // sets the flag. The loop goes on after that, so a later non-digit is still reported as an
    // invalid digit.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return Error("number too large to fit in target type");
  return v;
}

Result<uint64_t> parse_number_option(std::string_view option, std::string_view text) {
  return parse_u64(text).context("`" + std::string(option) + "` needs a number, got `" + std::string(text) + "`");
}

Result<float> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    return Error("cosine needs equal lengths, got " + std::to_string(a.size()) + " and " + std::to_string(b.size()));
  float dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  float na = std::sqrt(aa), nb = std::sqrt(bb);
  // Two empty vectors end up here too, since their sums stay 0. A NaN element, or squares that
  // overflow a float, shows up as a non-finite norm.
  if (!std::isfinite(na) || aa == 0 || bb == 0 || !std::isfinite(nb)) {
    auto show = [](float f) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", double(f));
      return std::string(buf);
    };
    return Error("cosine needs finite non-zero norms, got " + show(na) + " and " + show(nb));
  }
  return dot / (na * nb);
}

std::string fixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

std::string pad(const std::string& s, size_t width, bool left_align) {
  size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" takes two bytes but
  // one column of the width.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars >= width) return s;
  const std::string fill(width - chars, ' ');
  return left_align ? s + fill : fill + s;
}

}  // namespace quillo::embed_cli
