#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.

#include <cstdint>
#include <string_view>

namespace quillo::hash {

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace quillo::hash
