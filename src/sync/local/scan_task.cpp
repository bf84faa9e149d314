/*
 * Hands the blocking folder walk to a pool thread as a coroutine, so the caller's executor stays
 * free until the tree or an error comes back.
 */
#include "sync/local/scan_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace zelvane::sync {

namespace {

// A plain coroutine function rather than a capturing lambda: GCC 12 mishandles
// lambda captures that coroutine frames outlive.
boost::asio::awaitable<core::Result<LocalTree>> scan_here(std::filesystem::path root,
                                                          std::vector<IgnoreRule> rules) {
  // Without a ForeignNames, names left out as not UTF-8 go unreported; the references point into
  // this frame's own parameters.
  co_return scan_local_tree(root, rules);
}

}  // namespace

boost::asio::awaitable<core::Result<LocalTree>> spawn_local_scan(boost::asio::thread_pool& pool,
                                                                 std::filesystem::path root,
                                                                 std::vector<IgnoreRule> rules) {
  try {
    // use_awaitable rethrows here what the task threw, so the catch below sees it.
    co_return co_await boost::asio::co_spawn(pool, scan_here(std::move(root), std::move(rules)),
                                             boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return core::fail(e.what());
  }
}

}  // namespace zelvane::sync
