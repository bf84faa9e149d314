#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 for pages of a foreign origin: fixed
// bodies by path, and a record of every request target.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvane::test {

class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> pages);  // path -> HTML
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;  // request targets, path and query

 private:
  void serve();
  void answer(int fd);

  std::map<std::string, std::string> pages_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace zelvane::test
