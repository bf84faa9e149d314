/*
 * Gets the free space from one statvfs call, as available blocks times fragment size in 64 bits.
 */
#include "core/free_space.hpp"

#include <sys/statvfs.h>

namespace zelvane::core {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& on) {
  struct statvfs vfs{};
  if (::statvfs(on.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace zelvane::core
