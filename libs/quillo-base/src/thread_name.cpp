/*
 * Labels the calling thread for debuggers and process listings; the name is cut to the platform's
 * limit and a failure is ignored.
 */
#include "quillo/base/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace quillo {

void name_this_thread(std::string_view name) {
#if defined(__APPLE__)
  (void)pthread_setname_np(std::string(name.substr(0, 63)).c_str());
#else
  constexpr std::string_view kPrefix = "quillo-";
  // Linux allows 15 bytes plus the terminator, so "quillo-index-writer" (19) becomes
  // "index-writer" instead of losing its end.
  if (name.size() > 15 && name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  (void)pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
#endif
}

}  // namespace quillo
