#pragma once
// The program's entry: help text, command dispatch, the shared model options, number parsing and
// the vector comparison that verify and bench share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/device.hpp"

namespace quillo::embed_cli {

using Args = std::vector<std::string>;

// The help text, byte for byte, ending in a line feed.
extern const char* const kHelpText;

struct CommonOptions {
  std::filesystem::path model_dir;
  pplx::Device device = pplx::Device::Metal;
  pplx::DType dtype = pplx::DType::F16;
  std::string device_name = "metal";  // as given, checked
  std::string dtype_name = "f16";
};

// A command's own options: called with the arguments and the index of one that is not a shared
// option. Returns true after consuming it (moving `i` past its value when it has one), false when
// it does not take it.
using OptionHook = std::function<Result<bool>(const Args& args, size_t& i)>;

// "--model-dir", "--device" and "--dtype" (each with a value; the last occurrence wins), the rest
// through `hook`; then the device and the element type are checked, in that order.
Result<CommonOptions> parse_common(const Args& args, const OptionHook& hook);

// The sink the program hands the libraries: each line to standard error as it comes, as it is.
void print_line(std::string_view line);

// The value after option `args[i]`, moving `i` onto it: "`{}` needs a value" when there is none.
Result<std::string> option_value(const Args& args, size_t& i);

// Decimal digits with an optional leading "+", within 64 bits. The errors are the parser's own
// ("cannot parse integer from empty string", "invalid digit found in string", "number too large
// to fit in target type").
Result<uint64_t> parse_u64(std::string_view text);
// parse_u64 under the context "`{option}` needs a number, got `{text}`".
Result<uint64_t> parse_number_option(std::string_view option, std::string_view text);

// dot / (|a| |b|) in 32-bit floats.
Result<float> cosine(const std::vector<float>& a, const std::vector<float>& b);

// Reports: `v` with `precision` decimals, and "inf", "-inf" and "NaN" for the others.
std::string fixed(double v, int precision);
// `s` padded with blanks to `width` characters (not bytes), on the right or on the left.
std::string pad(const std::string& s, size_t width, bool left_align);

// A command: the arguments after its name; true and false become exit statuses 0 and 1.
using Command = std::function<Result<bool>(const Args& args)>;

// The commands that need no model, by their command word.
const std::map<std::string, Command>& client_commands();
// Runs the command that `args` (the arguments after the program name) names in `table`, or
// prints the help; the exit status.
int dispatch(const Args& args, const std::map<std::string, Command>& table);
// The whole program, every command in this process: the exit status.
int run_main(const Args& args);
// The whole program as `quillo-embed` runs it: the model's commands in the model program.
int run_client_main(const Args& args);

}  // namespace quillo::embed_cli
