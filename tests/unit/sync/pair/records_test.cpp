/*
 * Pins the compact JSON of a default PairStatus, the short texts of sync errors, and how two
 * signals call their callbacks. StopFlag latches: once raised it stays raised, and a late watcher
 * runs at once. WakeSignal keeps nothing: a notify runs whoever waits at that moment and then
 * forgets them.
 */
#include "sync/pair/records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/settings_json.hpp"

namespace zelvane::sync {
namespace {

TEST(SyncRecords, UnwrittenStatusSerialisesEmpty) {
  EXPECT_EQ(core::json::write_compact(PairStatus{}),
            R"({"id":"","local":"","remote_name":"","state":"","last_sync":null,"last_error":null,)"
            R"("pending":0,"conflicts":[],"uploaded":0,"downloaded":0,"pending_deletes":0,)"
            R"("read_only":false,"watch":""})");
}

TEST(SyncRecords, ErrorTexts) {
  EXPECT_EQ(SyncError::local_missing().text(), "local-missing");
  EXPECT_EQ(SyncError::remote_missing().text(), "remote-missing");
  EXPECT_EQ(SyncError::too_many().text(), "too-many");
  EXPECT_EQ(SyncError::from_io("disk full").text(), "io: disk full");
  EXPECT_EQ(SyncError::from_tarsel(net::TarselError::unauthorized()).text(), "unauthorized");
}

TEST(SyncSignals, StopFlagWakesWatchersOnceAndStaysRaised) {
  auto flag = StopFlag::make();
  int woken = 0;
  // A nonzero id means the callback is stored for a later raise. The registration after the raise
  // gets 0 instead, because its callback has already run.
  const auto id = flag.receiver.on_stop([&] { ++woken; });
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(flag.receiver.stopped());
  flag.sender.raise();
  flag.sender.raise();
  EXPECT_TRUE(flag.receiver.stopped());
  EXPECT_EQ(woken, 1);
  // A watcher that comes after the raise runs at once.
  EXPECT_EQ(flag.receiver.on_stop([&] { ++woken; }), 0u);
  EXPECT_EQ(woken, 2);
}

TEST(SyncSignals, WakeReachesOnlyCurrentWaiters) {
  WakeSignal wake;
  int a = 0, b = 0;
  wake.wait([&] { ++a; });
  const auto cancelled = wake.wait([&] { ++b; });
  EXPECT_TRUE(wake.cancel(cancelled));
  wake.notify_all();
  // The first notify used up the waiter for a, so this one finds nobody and a stays at 1.
  wake.notify_all();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  wake.wait([&] { ++b; });
  wake.notify_all();
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace zelvane::sync
