/*
 * Brings a model folder to the exact file sizes listed in kModelFiles. The optional tiny model has
 * to be written first, because padding measures what is already there and only adds the
 * difference. The first failure ends the work and leaves the files finished so far in place.
 */
#include "installed_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "model_folder.hpp"
#include "quillo/assets/model_assets.hpp"

namespace quillo::serve::testing {

namespace fs = std::filesystem;

namespace {

Status pad(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno).context("opening " + path.string());
  Status result;
  // Seeking to the end gives the current size and also puts the offset where the JSON padding must
  // be appended.
  off_t have = ::lseek(fd, 0, SEEK_END);
  if (have < 0) {
    result = os_error(errno).context("reading the size of " + path.string());
  } else if (uint64_t(have) > size) {
    result = Error(path.string() + " is " + std::to_string(have) + " bytes, more than " + std::to_string(size));
  } else if (path.extension() == ".json") {
    // Trailing whitespace keeps a JSON file valid.
    const std::string spaces(64 * 1024, ' ');
    uint64_t left = size - uint64_t(have);
    // An empty file needs a JSON value before the spaces: for a size of 100, "{}" leaves 98 to
    // write.
    if (have == 0) {
      if (::write(fd, "{}", 2) != 2) result = os_error(errno).context("writing " + path.string());
      left -= 2;
    }
    while (result && left > 0) {
      ssize_t n = ::write(fd, spaces.data(), size_t(std::min<uint64_t>(left, spaces.size())));
      if (n <= 0) result = os_error(errno).context("writing " + path.string());
      else left -= uint64_t(n);
    }
  } else if (::ftruncate(fd, off_t(size)) != 0) {
    result = os_error(errno).context("sizing " + path.string());
  }
  ::close(fd);
  return result;
}

}  // namespace

Status install_model(const fs::path& dir, bool tiny_weights) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("creating " + dir.string() + ": " + ec.message());
  if (tiny_weights) QUILLO_TRY(pplx::testing::write_model_folder(dir.string(), pplx::testing::ModelDims::tiny()));
  for (const auto& f : assets::kModelFiles) QUILLO_TRY(pad(dir / f.name, f.size));
  return {};
}

}  // namespace quillo::serve::testing
