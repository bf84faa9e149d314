#pragma once
// File systems mounted for a test: an exFAT image on a loop device through
// FUSE (whose inode numbers are FUSE node ids, given per mount in lookup
// order) and an overlay of two folders. Both need root, /dev/fuse, loop
// devices and the overlay module; where the machine has none of them the
// test is skipped with the reason (see `cannot_mount`), while any other
// failure is the test's own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelvane::test {

class Mount {
 public:
  enum class Kind { FuseExfat, Overlay };

  // Room enough for the tests' trees; a bench of 100,000 files asks for more.
  static constexpr std::uintmax_t kDefaultImageBytes = 64ull << 20;

  // Mounts a new file system of the kind, with its image or layers in `work`
  // (an existing folder on a disk file system). `error` tells why not. An
  // exFAT image is sparse: its size costs the disk only what is written.
  static std::optional<Mount> make(Kind kind, const std::filesystem::path& work, std::string& error,
                                   std::uintmax_t image_bytes = kDefaultImageBytes);
  // Why this machine cannot mount the kind at all (not root, no FUSE, no
  // loop device, no exfat-fuse, no overlay); empty when it can.
  static std::string cannot_mount(Kind kind);

  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  ~Mount();

  const std::filesystem::path& path() const { return path_; }
  // Unmounts and mounts the same image or layers again; false with `error`
  // when either fails.
  bool remount(std::string& error);

 private:
  Mount(Kind kind, std::filesystem::path work, std::filesystem::path path) noexcept
      : kind_(kind), work_(std::move(work)), path_(std::move(path)) {}
  bool mount(std::string& error);
  bool unmount(std::string& error);

  Kind kind_;
  std::filesystem::path work_;
  std::filesystem::path path_;
  std::string loop_;  // the loop device of the image, once attached
  bool mounted_ = false;
};

}  // namespace zelvane::test
