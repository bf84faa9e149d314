#include "sync/local/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zelvane::sync {

core::Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(core::Error::from_errno(errno, "open"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::Error::from_errno(errno, "fstat"));
  if (!S_ISREG(st.st_mode)) return core::fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return core::fail("file too large");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow after fstat: read one byte past the bound to notice.
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return core::fail("file too large");
      out.resize(std::min(max_bytes + 1, out.size() + 65536));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::from_errno(errno, "read"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return core::fail("file too large");
  out.resize(got);
  return out;
}

}  // namespace zelvane::sync
