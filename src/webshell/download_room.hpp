#pragma once
// Room for downloads: every download, of whatever kind (clicked or not,
// http, blob:, data:, many at once), goes ahead only while the free space of
// its file system, less what every download running there may still write,
// stays at or above core::kFreeSpaceFloor.
//
// What a download may still write: its expected length less what its file
// holds, when the length is known (so a download that cannot fit is stopped
// before it writes a byte, and downloads started together never count the
// same free space twice); kUnknownLengthReserve when it is not known (or the
// download passed it), the most it writes between two looks at the disk.
// A download is looked at when its destination is decided and then every
// kDownloadCheckStep of data it reports.
//
// The margin: downloads of known length never take the disk under the
// floor. One of unknown length is met at its next look, and when the room is
// gone every download of unknown length on that file system stops with it;
// the disk can fall under the floor only by what WebKit's network process
// writes before its report reaches the program and the stop reaches the
// network process, beyond the reserve. The stated margin is
// kDownloadFloorMargin.
//
// Threading: main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zelvane::webshell {

inline constexpr std::uint64_t kDownloadCheckStep = std::uint64_t{256} << 10;
inline constexpr std::uint64_t kUnknownLengthReserve = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kDownloadFloorMargin = std::uint64_t{4} << 20;

struct DownloadNeed {
  std::uint64_t device = 0;                // st_dev of its destination's folder
  std::optional<std::uint64_t> expected;  // its length, when the response gave one
  std::uint64_t written = 0;               // what its file holds by the last look
};

// What the download may still write.
std::uint64_t still_to_write(const DownloadNeed& need);

class DownloadRoom {
 public:
  using Id = std::uint64_t;

  // Registers a running download, or brings its need up to date.
  void update(Id id, const DownloadNeed& need);
  void remove(Id id);
  // Whether the download may go on (false: it stops), `free` being what its
  // file system has free now.
  bool may_go_on(Id id, std::uint64_t free) const;
  // When the room is gone for one download, every download on its file
  // system whose length is not known stops with it (each would otherwise
  // write on until its own next look): their ids, the one asked about
  // first; empty while the room holds.
  std::vector<Id> to_stop(Id id, std::uint64_t free) const;
  std::size_t running() const { return running_.size(); }

  Id next_id() { return ++last_id_; }

 private:
  std::map<Id, DownloadNeed> running_;
  Id last_id_ = 0;
};

// The one room of the program's downloads (all web contexts share it).
DownloadRoom& download_room();

}  // namespace zelvane::webshell
