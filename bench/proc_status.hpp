#pragma once
// A figure of this process's /proc/self/status, for the benches that watch
// their own memory.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zelvane::bench {

// The field's value in KiB ("VmRSS", "VmHWM"), or -1 when it is not there.
inline long proc_status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace zelvane::bench
