/*
 * Stores the stop value and then runs a copy of the watcher list.
 */
#include "live/stop_cell.hpp"

namespace zelvane::live {

void StopCell::write(std::uint64_t v) {
  value_.store(v);
  std::vector<std::function<void()>> fns;
  {
    // Copied so that a watcher may call watch or unwatch without deadlocking; one removed
    // meanwhile can still run once.
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : watchers_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

std::uint64_t StopCell::watch(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const auto id = next_id_++;
  watchers_.emplace_back(id, std::move(fn));
  return id;
}

void StopCell::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

}  // namespace zelvane::live
