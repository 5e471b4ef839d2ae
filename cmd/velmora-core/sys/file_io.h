// Descriptor-level file access used by the log writer, one implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::core::sys::detail {

// Opens `file` write-only for appending, creating it owner-only. -1 on failure, with the
// system's error text in *error.
int openAppend(const std::filesystem::path& file, std::string* error);
// The size of the open file, or -1 when it cannot be read.
std::int64_t fileSize(int fd);
// Writes all of `size` bytes unless the system fails; returns the count actually written
// (less than `size` only on failure).
std::size_t writeAll(int fd, const char* data, std::size_t size);
void closeFd(int fd);

}  // namespace velmora::core::sys::detail
