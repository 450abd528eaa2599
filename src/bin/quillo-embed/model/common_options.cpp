// The options of the commands that load the model, apart from the rest of the options: the
// device and dtype names are the tensor library's, which only the model program links.

#include "options.hpp"

#include "quillo/assets/model_assets.hpp"

namespace quillo::embed_cli {

Result<CommonOptions> parse_common(const Args& args, const OptionHook& hook) {
  CommonOptions o;
  o.model_dir = assets::model_dir();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--model-dir" || a == "--device" || a == "--dtype") {
      auto v = option_value(args, i);
      if (!v) return std::move(v).error();
      if (a == "--model-dir") o.model_dir = *v;
      else if (a == "--device") o.device_name = *v;
      else o.dtype_name = *v;
      continue;
    }
    Result<bool> taken = hook ? hook(args, i) : Result<bool>(false);
    if (!taken) return std::move(taken).error();
    if (!*taken) return Error("unknown option `" + a + "`");
  }
  // "metal" is the GPU path; without a Metal GPU its stand-in runs on the CPU, so opening it
  // cannot fail here.
  auto device = pplx::parse_device(o.device_name);
  if (!device) return Error("unknown device `" + o.device_name + "`");
  o.device = *device;
  auto dtype = pplx::parse_dtype(o.dtype_name);
  if (!dtype) return Error("unknown dtype `" + o.dtype_name + "`");
  o.dtype = *dtype;
  return o;
}

}  // namespace quillo::embed_cli
