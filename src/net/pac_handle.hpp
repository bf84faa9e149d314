#pragma once
// The asking side of proxy auto-config: the request record, the handle that
// every client shares, its answer cache and the bounded wait.
//
// Threading: pac_resolve blocks its calling thread for at most 3 s; any number
// of threads may call it. The sender and the cache each have a mutex, never
// held together and never held while waiting.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/pac/channel.hpp"

namespace zelvane::net {

// One query to the PAC worker and the channel it travels on.
using PacRequest = pac::PacRequest;
using PacSender = pac::PacSender;

class PacHandle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PacHandle(PacSender sender, Clock clock = {},
                     std::chrono::milliseconds wait = std::chrono::seconds(3));

  // none: connect directly.
  std::optional<std::string> resolve(std::string_view absolute_url);

  std::size_t cache_size() const;

 private:
  struct Entry {
    std::optional<std::string> answer;
    std::chrono::steady_clock::time_point at;
  };
  PacSender sender_;
  std::mutex send_mu_;
  mutable std::mutex cache_mu_;
  std::map<std::string, Entry> cache_;
  Clock clock_;
  std::chrono::milliseconds wait_;
};

// The query URL and host for a destination, or none when it has no host.
struct PacQuery {
  std::string url;
  std::string host;
};
std::optional<PacQuery> pac_query_for(std::string_view absolute_url);

inline std::optional<std::string> pac_resolve(PacHandle& pac, std::string_view absolute_url) {
  return pac.resolve(absolute_url);
}

}  // namespace zelvane::net
