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

// The module sits beside the program; a program of the build tree that lives elsewhere (a test)
// takes the one the build made.
Module load() {
  std::vector<std::filesystem::path> candidates;
  if (auto exe = executable_path(); exe.has_parent_path()) candidates.push_back(exe.parent_path() / QUILLO_EXR_MODULE_NAME);
  candidates.emplace_back(QUILLO_EXR_MODULE_BUILT);
  for (const auto& file : candidates) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) continue;
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return {nullptr, "cannot load the decoder module: " + std::string(why ? why : file.string())};
    }
    auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, "quillo_exr_decoder"));
    if (!entry) return {nullptr, "the decoder module " + file.string() + " has no entry"};
    return {reinterpret_cast<ExrDecoder>(entry()), {}};
  }
  return {nullptr, "the decoder module " QUILLO_EXR_MODULE_NAME " is missing"};
}

}  // namespace

Result<DecodedImage> decode_exr(std::string_view bytes, const DecodeLimits& limits) {
  static const Module module = load();
  if (!module.decode) return Error("openexr: " + module.error);
  return module.decode(bytes, limits);
}

}  // namespace quillo::images::detail
