#pragma once
// Sync content hashes (SHA-256 as 64 lower-case hex digits) and the sync file size limit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillo/base/error.hpp"

namespace quillo::filesystem {

// Largest file sync accepts, in bytes; a file of exactly this size is accepted.
inline constexpr std::uint64_t kSyncFileLimit = 268'435'456;

// Each byte as two lower-case hex digits, in byte order.
std::string hex(std::string_view data);
std::string hex(const unsigned char* data, std::size_t size);

// SHA-256 of the bytes, written with hex().
std::string hash(std::string_view data);

// SHA-256 of what remains to be read from an open file, read through a fixed buffer, at most
// kSyncFileLimit + 1 bytes; more than the limit fails with `over_limit`.
Result<std::string> hash_descriptor(int fd, const std::string& over_limit);
// The same with another limit: at most `limit` + 1 bytes are read; more fails with `over_limit`.
Result<std::string> hash_descriptor(int fd, std::uint64_t limit, Error over_limit);

// The sync rule for a vault-relative path; the first failing rule gives the error.
Status validate_path(std::string_view path);

}  // namespace quillo::filesystem
