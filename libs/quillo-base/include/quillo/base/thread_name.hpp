#pragma once
// Names the calling thread for debuggers and process listings.

#include <string_view>

namespace quillo {

// macOS takes names of up to 63 bytes, so `name` is set as it is there. Linux takes at most 15:
// a leading "quillo-" is dropped and the rest cut to 15 ("quillo-embed-model" is "embed-model").
// A name that cannot be set is no error.
void name_this_thread(std::string_view name);

}  // namespace quillo
