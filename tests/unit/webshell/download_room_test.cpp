#include "webshell/download_room.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/free_space.hpp"

namespace zelvane::webshell {
namespace download_room_test {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kFloor = core::kFreeSpaceFloor;

// The downloads running (the first is the one asked about), the free space
// of its file system, and whether it may go on.
struct RoomCase {
  const char* name;
  std::vector<DownloadNeed> running;
  std::uint64_t free;
  bool goes_on;
};

const RoomCase kCases[] = {
    {"known length that fits", {{1, 100 * MiB, 0}}, kFloor + 100 * MiB, true},
    {"known length one byte too long", {{1, 100 * MiB + 1, 0}}, kFloor + 100 * MiB, false},
    {"what is written no longer counts", {{1, 100 * MiB, 60 * MiB}}, kFloor + 40 * MiB, true},
    {"others' remaining lengths count", {{1, 10 * MiB, 0}, {1, 30 * MiB, 10 * MiB}}, kFloor + 29 * MiB, false},
    {"others on another file system do not", {{1, 10 * MiB, 0}, {2, 30 * MiB, 0}}, kFloor + 10 * MiB, true},
    {"unknown length holds its reserve", {{1, std::nullopt, 0}}, kFloor + kUnknownLengthReserve - 1, false},
    {"every unknown one holds one",
     {{1, std::nullopt, 0}, {1, std::nullopt, 5 * MiB}, {1, std::nullopt, 0}},
     kFloor + 3 * kUnknownLengthReserve, true},
    {"past its length it counts as unknown", {{1, 10 * MiB, 12 * MiB}}, kFloor + kUnknownLengthReserve - 1, false},
    {"under the floor already", {{1, 1, 0}}, kFloor - 1, false},
};

TEST(DownloadRoom, ADownloadGoesOnOnlyWhileAllRunningOnItsDiskLeaveTheFloor) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DownloadRoom room;
    std::vector<DownloadRoom::Id> ids;
    for (const auto& need : c.running) {
      ids.push_back(room.next_id());
      room.update(ids.back(), need);
    }
    EXPECT_EQ(room.may_go_on(ids.front(), c.free), c.goes_on);
  }
}

// Once the room is gone, the downloads of unknown length on that disk stop
// together; one of known length keeps the room it was given.
TEST(DownloadRoom, WhenTheRoomIsGoneEveryDownloadOfUnknownLengthThereStops) {
  DownloadRoom room;
  const auto a = room.next_id(), b = room.next_id(), c = room.next_id(), d = room.next_id();
  room.update(a, {1, std::nullopt, 0});
  room.update(b, {1, std::nullopt, 0});
  room.update(c, {1, 20 * MiB, 0});
  room.update(d, {2, std::nullopt, 0});
  const std::uint64_t needed = 2 * kUnknownLengthReserve + 20 * MiB;
  EXPECT_TRUE(room.to_stop(a, kFloor + needed).empty());
  EXPECT_EQ(room.to_stop(a, kFloor + needed - 1), (std::vector<DownloadRoom::Id>{a, b}));
}

}  // namespace download_room_test
}  // namespace zelvane::webshell
