#pragma once
// The local scan as a task on the runtime's blocking pool. Include only where
// coroutines run: this header pulls in Boost.Asio.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "sync/local/ignore.hpp"
#include "sync/local/scan.hpp"

namespace boost::asio {
class thread_pool;
}

namespace zelvane::sync {

// Runs scan_local_tree on the pool and resumes the caller on its own
// executor with the tree. A task that fails with an exception (a
// cancellation included) gives an error with its text, which
// sync_error_from_io turns into Io.
boost::asio::awaitable<core::Result<LocalTree>> spawn_local_scan(boost::asio::thread_pool& pool,
                                                                 std::filesystem::path root,
                                                                 std::vector<IgnoreRule> rules);

}  // namespace zelvane::sync
