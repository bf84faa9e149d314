/*
 * Reads the kernel's text files under /proc to find a process's direct children and their memory,
 * in bytes. One scan of /proc gives the list that the name filter and the resident sum build on.
 * The watcher repeats that scan on its own thread, adds proportional sizes and keeps maxima under
 * a mutex, which its query methods also take.
 */
#include "child_processes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zelvane::test {

namespace fs = std::filesystem;

std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> out;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) throw std::runtime_error("/proc could not be listed: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("/proc could not be listed: " + ec.message());
    const std::string pid_text = it->path().filename().string();
    // Only all-digit entries are processes; names such as "self" or "meminfo" are skipped.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(it->path() / "status");
    std::string line, name;
    // Stays -1 if the process ended before its status could be read, so it matches no real parent.
    long ppid = -1;
    std::uint64_t rss_kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = std::stol(line.substr(5));
      if (line.starts_with("VmRSS:")) rss_kib = std::stoull(line.substr(6));
    }
    // The kernel reports KiB: 2048 becomes 2048 << 10 = 2097152 bytes.
    if (ppid == parent) out.push_back({static_cast<pid_t>(std::atol(pid_text.c_str())), name, rss_kib << 10});
  }
  return out;
}

// The kernel cuts names to 15 characters, so the 16-character prefix "WebKitWebProcess" matches
// nothing while "WebKitWebProces" does.
std::vector<ChildProcess> children_named(pid_t parent, std::string_view prefix) {
  auto all = children_of(parent);
  std::erase_if(all, [&](const ChildProcess& p) { return !p.name.starts_with(prefix); });
  return all;
}

std::uint64_t rss_of_children(pid_t parent, std::string_view prefix) {
  std::uint64_t total = 0;
  for (const auto& p : children_named(parent, prefix)) total += p.rss;
  return total;
}

std::uint64_t pss_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    // The colon keeps out longer keys such as "Pss_Anon:".
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) << 10;
  }
  return 0;
}

PeakWatch::PeakWatch(pid_t program, std::chrono::milliseconds pace)
    : thread_([this, program, pace](std::stop_token stop) {
        while (!stop.stop_requested()) {
          try {
            std::uint64_t sum = pss_of(program);
            for (const auto& p : children_of(program)) {
              const auto pss = pss_of(p.pid);
              sum += pss;
              // Taken only after the /proc read, so queries never wait on file access.
              std::lock_guard lock(mu_);
              // Entries are never erased, so a child's maximum can still be asked for after it
              // exits.
              auto& seen = each_[p.pid];
              seen.name = p.name;
              seen.most = std::max(seen.most, pss);
            }
            std::lock_guard lock(mu_);
            // Reached only when the whole scan succeeded; a partial sum is never recorded.
            peak_ = std::max(peak_, sum);
          } catch (const std::exception&) {
            // A sample /proc could not give is a sample missed, not a zero.
          }
          // A stop request is noticed only after this sleep, so destruction can take about one
          // pace.
          std::this_thread::sleep_for(pace);  // the pace of sampling, not a wait on anything
        }
      }) {}

std::uint64_t PeakWatch::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::uint64_t PeakWatch::peak_of(pid_t pid) const {
  std::lock_guard lock(mu_);
  const auto it = each_.find(pid);
  return it == each_.end() ? 0 : it->second.most;
}

std::uint64_t PeakWatch::largest_named(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::uint64_t most = 0;
  for (const auto& [pid, seen] : each_) {
    if (seen.name.starts_with(prefix)) most = std::max(most, seen.most);
  }
  return most;
}

// With several matches the lowest pid wins, as the map is ordered by pid; 0 means none.
pid_t PeakWatch::gone_after(std::uint64_t least, const std::set<pid_t>& alive) const {
  std::lock_guard lock(mu_);
  for (const auto& [pid, seen] : each_) {
    if (seen.most > least && !alive.contains(pid)) return pid;
  }
  return 0;
}

}  // namespace zelvane::test
