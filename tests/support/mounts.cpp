/*
 * Gives a test a real mounted file system by running system tools as child processes: an exFAT
 * image on a loop device mounted through FUSE, or an overlay of directories under the work
 * directory. cannot_mount() tells in advance why a kind is not possible, with an empty string when
 * nothing stands in the way. make() prepares and mounts, and the destructor unmounts and detaches
 * the loop device.
 */
#include "support/mounts.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace zelvane::test {

namespace {

// Runs a program to its end (a minute at most); false with its output in
// `error` when it fails.
bool run(const std::string& program, const std::vector<std::string>& args, std::string& error,
         std::string* out = nullptr) {
  Child child(program, args, {});
  const auto status = child.wait(std::chrono::minutes(1));
  const std::string said = child.output();
  if (out != nullptr) *out = said;
  // An empty status is a time-out and fails like a non-zero one; `out` has been filled by then in
  // either case.
  if (status && *status == 0) return true;
  error = program + " failed (" + (status ? "status " + std::to_string(*status) : std::string("time-out")) +
          "): " + said;
  return false;
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

bool kernel_knows(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  // The tab and line end around the name force a whole match, so "fat" is not found inside "vfat".
  return all.find("\t" + type + "\n") != std::string::npos;
}

const char* kMkfs = "/usr/sbin/mkfs.exfat";
const char* kMountFuse = "/usr/sbin/mount.exfat-fuse";

}  // namespace

std::string Mount::cannot_mount(Kind kind) {
  if (::geteuid() != 0) return "mounting needs root";
  if (kind == Kind::FuseExfat) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices";
    if (!executable(kMkfs) || !executable(kMountFuse)) return "exfat-fuse and exfatprogs are not installed (scripts/deps)";
    return {};
  }
  if (!kernel_knows("overlay")) {
    std::string ignored;
    // The result is ignored because the second look at /proc/filesystems decides.
    run("/usr/sbin/modprobe", {"overlay"}, ignored);
    if (!kernel_knows("overlay")) return "the kernel has no overlay file system";
  }
  return {};
}

std::optional<Mount> Mount::make(Kind kind, const std::filesystem::path& work, std::string& error,
                                 std::uintmax_t image_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(work / "mnt", ec);
  if (ec) {
    error = "mkdir: " + ec.message();
    return std::nullopt;
  }
  Mount m(kind, work, work / "mnt");
  if (kind == Kind::FuseExfat) {
    const auto image = work / "image";
    { std::ofstream made(image, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(image, image_bytes, ec);
    if (ec) {
      error = "image: " + ec.message();
      return std::nullopt;
    }
    // Small clusters at any size: the default grows with the image (32 KiB
    // past 256 MiB), and a tree of small files would not fit.
    if (!run(kMkfs, {"-c", "4K", image.string()}, error)) return std::nullopt;
    // losetup prints the device it picked with a line end, so "/dev/loop3\n" is trimmed to
    // "/dev/loop3".
    std::string loop;
    if (!run("/usr/sbin/losetup", {"--find", "--show", image.string()}, error, &loop)) return std::nullopt;
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    // Stored before mounting, so that a failed mount still has its device detached by m's
    // destructor.
    m.loop_ = loop;
  } else {
    for (const char* layer : {"lower", "upper", "work"}) std::filesystem::create_directories(work / layer, ec);
  }
  if (!m.mount(error)) return std::nullopt;
  return m;
}

// Emptying loop_ and clearing mounted_ in the source keeps its destructor from undoing a mount
// that now belongs here.
Mount::Mount(Mount&& other) noexcept
    : kind_(other.kind_),
      work_(std::move(other.work_)),
      path_(std::move(other.path_)),
      loop_(std::exchange(other.loop_, {})),
      mounted_(std::exchange(other.mounted_, false)) {}

Mount::~Mount() {
  std::string ignored;
  // Unmounting comes first because the mount still uses the loop device.
  if (mounted_) unmount(ignored);
  if (!loop_.empty()) run("/usr/sbin/losetup", {"--detach", loop_}, ignored);
}

bool Mount::mount(std::string& error) {
  const bool ok = kind_ == Kind::FuseExfat
                      ? run(kMountFuse, {loop_, path_.string()}, error)
                      : run("/usr/bin/mount", {"-t", "overlay", "overlay", "-o",
                                               "lowerdir=" + (work_ / "lower").string() +
                                                   ",upperdir=" + (work_ / "upper").string() +
                                                   ",workdir=" + (work_ / "work").string(),
                                               path_.string()},
                            error);
  mounted_ = ok;
  return ok;
}

bool Mount::unmount(std::string& error) {
  // Not being mounted counts as success, so remount() then simply mounts.
  if (!mounted_) return true;
  ::sync();
  // On failure mounted_ stays true, and the destructor tries again.
  if (!run("/usr/bin/umount", {path_.string()}, error)) return false;
  mounted_ = false;
  return true;
}

bool Mount::remount(std::string& error) { return unmount(error) && mount(error); }

}  // namespace zelvane::test
