#pragma once
// Small helpers that build real trees for the local-side tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <fstream>
#include <string>

namespace zelvane::sync::testing {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sets the modification time to seconds + nanoseconds since the epoch.
inline void set_mtime(const std::filesystem::path& p, long long seconds, long nanoseconds) {
  // The access time stays; the type is the one stat reports times in.
  using FileTime = decltype(std::declval<struct stat>().st_mtim);
  const FileTime times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace zelvane::sync::testing
