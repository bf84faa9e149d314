#pragma once
// The asking side of proxy auto-config: the request record, the handle that
// every client shares, its answer cache and the bounded wait.
//
// Threading: pac_resolve blocks its calling thread for at most 3 s; any number
// of threads may call it. The sender and the cache each have a mutex, never
// held together and never held while waiting.

#include <chrono>
#include <deque>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::net {

// One query to the PAC worker. The worker sets exactly one answer on reply:
// a proxy URL, or none for a direct connection.
struct PacRequest {
  std::promise<std::optional<std::string>> reply;
  std::string url;   // "scheme://host[:port]/"
  std::string host;  // brackets removed, ASCII lower-cased
};

// An unbounded multi-producer queue of requests with one consumer.
class PacChannel {
 public:
  // False once the channel is closed (the worker is gone).
  bool send(PacRequest request);
  // Blocks until a request arrives; none once closed and drained.
  std::optional<PacRequest> receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacRequest> queue_;
  bool closed_ = false;
};

class PacHandle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PacHandle(std::shared_ptr<PacChannel> channel, Clock clock = {},
                     std::chrono::milliseconds wait = std::chrono::seconds(3));

  // none: connect directly.
  std::optional<std::string> resolve(std::string_view absolute_url);

  std::size_t cache_size() const;

 private:
  struct Entry {
    std::optional<std::string> answer;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<PacChannel> channel_;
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
