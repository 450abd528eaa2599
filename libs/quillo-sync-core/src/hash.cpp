#include "quillo/filesystem/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"


// The vault reads and the sync refuse files at the same size.
static_assert(quillo::filesystem::kSyncFileLimit == quillo::fs::kReadLimit);
namespace quillo::filesystem {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  return hex(out, len);
}

}  // namespace

std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

std::string hex(std::string_view data) {
  return hex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string hash(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

namespace {

// Hashes what remains of `fd` through a fixed buffer, reading at most `cap` bytes; `read` holds
// the number of bytes taken.
Result<std::string> hash_reading(int fd, std::uint64_t cap, std::uint64_t& read) {
  MdCtx ctx = new_sha256();
  if (!ctx) return Error("SHA-256 is not available");
  std::array<char, 64 * 1024> buf;
  read = 0;
  while (read < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - read));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return finish(ctx.get());
}

}  // namespace

Result<std::string> hash_descriptor(int fd, const std::string& over_limit) {
  return hash_descriptor(fd, kSyncFileLimit, Error(over_limit));
}

Result<std::string> hash_descriptor(int fd, std::uint64_t limit, Error over_limit) {
  // One byte past the limit is enough to know the file is too large, and bounds the work on a
  // file that grows while it is read.
  std::uint64_t total = 0;
  auto h = hash_reading(fd, limit + 1, total);
  if (h && total > limit) return over_limit;
  return h;
}


}  // namespace quillo::filesystem
