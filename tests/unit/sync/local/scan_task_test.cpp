/*
 * Awaits a local scan that is given a thread pool while the coroutine itself runs on an
 * io_context, once for a folder that exists and once for one that does not.
 */
#include "sync/local/scan_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "support/temp_dir.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

TEST(LocalScanTask, RunsOnThePoolAndResumesOnTheCaller) {
  test::TempDir dir;
  testing::put(dir.path() / "a/b", "x");
  testing::put(dir.path() / "c.tmp", "x");
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // The optional tells a coroutine that never finished from a scan that returned an error.
  std::optional<core::Result<LocalTree>> result;
  std::thread::id resumed_on;
  const std::vector<IgnoreRule> rules{*parse_ignore_rule("*.tmp")};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await spawn_local_scan(pool, dir.path(), rules);
        resumed_on = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  // The two entries are the folder "a" and "a/b"; "c.tmp" is ignored by the rule.
  EXPECT_EQ((*result)->size(), 2u);
  // run() was called on this thread, so a resume on the pool's thread would show another id.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());

  result.reset();
  boost::asio::thread_pool pool2(1);
  // run() left the context stopped when it ran out of work; without a restart the next run() would
  // return at once.
  io.restart();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { result = co_await spawn_local_scan(pool2, dir.path() / "no", rules); },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace zelvane::sync
