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
  // The file may grow after fstat: once its stated size is in, one byte more
  // is read on the side to notice, so that a file of the expected size is
  // never copied into a larger buffer.
  for (;;) {
    char probe = 0;
    const bool full = got == out.size();
    if (full && out.size() > max_bytes) return core::fail("file too large");
    const ssize_t n = full ? ::read(fd, &probe, 1) : ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::from_errno(errno, "read"));
    }
    if (n == 0) break;
    if (full) {
      out.resize(std::min(max_bytes + 1, out.size() + 65536));
      out[got] = probe;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return core::fail("file too large");
  out.resize(got);
  return out;
}

}  // namespace zelvane::sync
