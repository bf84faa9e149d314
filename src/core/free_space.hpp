#pragma once
// How much room a file system has left, and the floor every writer the
// program runs for someone else (a server's download, a page's download)
// keeps free, so neither can fill the user's disk.
//
// Threading: pure functions; free_bytes asks the kernel and may block briefly.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zelvane::core {

// Writing stops before less than this would stay free.
inline constexpr std::uint64_t kFreeSpaceFloor = std::uint64_t{64} << 20;

// Bytes an unprivileged writer may still use on the file system holding
// `on`; none when it cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& on);

// Whether `more` bytes can be written where `free` are left and at least
// `floor` still stay free.
constexpr bool leaves_floor(std::uint64_t free, std::uint64_t more, std::uint64_t floor = kFreeSpaceFloor) {
  return free >= more && free - more >= floor;
}

}  // namespace zelvane::core
