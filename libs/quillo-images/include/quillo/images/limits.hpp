#pragma once
// Limits every reader of image files shares.

#include <cstdint>

namespace quillo::images {

// The largest image file taken in, in bytes (a file of exactly this size is taken): the
// compressed bytes are bounded like the decoder's allocation, so a huge or sparse file is
// refused before it is read.
inline constexpr std::uint64_t kMaxImageFileBytes = 536870912;  // 512 MiB

}  // namespace quillo::images
