#include "quillo/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillo {

std::string os_error_text(int errnum) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
#else
  const char* text = strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error(os_error_text(errnum), errnum); }

Error os_error(const std::string& what, int errnum) { return os_error(errnum).context(what); }

}  // namespace quillo
