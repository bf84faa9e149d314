#pragma once
// Reading a small file that outside hands may have replaced: it must be a
// regular file (a FIFO or device never blocks the reader: it is opened
// non-blocking and refused after fstat) and no larger than the caller's bound.
//
// Threading: stateless; any thread.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace zelvane::sync {

// The whole content, or an error for a missing, non-regular or unreadable
// file and for one longer than max_bytes.
core::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zelvane::sync
