#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "decoders.hpp"
#include "quillo/base/fs.hpp"

namespace quillo::images::detail {
namespace {

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return buf.data();
#else
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
}

struct Module {
  ExrDecoder decode = nullptr;
  std::string error;
};

// The module sits beside the program, and only there: whoever could make a file at any other
// place it was looked for (a build folder that was removed, a shared one) would run code as the
// user once a vault holds an EXR image.
Module load() {
  const std::filesystem::path exe = executable_path();
  const std::filesystem::path file = exe.parent_path() / QUILLO_EXR_MODULE_NAME;
  if (!exe.has_parent_path() || !quillo::fs::stat_path(file))
    return {nullptr, "the decoder module " QUILLO_EXR_MODULE_NAME " is missing"};
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return {nullptr, "cannot load the decoder module: " + std::string(why ? why : file.string())};
  }
  auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, "quillo_exr_decoder"));
  if (!entry) return {nullptr, "the decoder module " + file.string() + " has no entry"};
  return {reinterpret_cast<ExrDecoder>(entry()), {}};
}

}  // namespace

Result<DecodedImage> decode_exr(std::string_view bytes, const DecodeLimits& limits) {
  static const Module module = load();
  if (!module.decode) return Error("openexr: " + module.error);
  return module.decode(bytes, limits);
}

}  // namespace quillo::images::detail
