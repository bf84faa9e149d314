#pragma once
// A real HTTP proxy for proxy paths: tinyproxy on a free port of 127.0.0.1,
// allowing only 127.0.0.1, with a Via header on what it forwards and a log of
// each request (CONNECT included). Ended with the object.

#include <cstdint>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace zelvane::test {

class Child;

class Tinyproxy {
 public:
  static bool installed();

  // Returns once the proxy accepts connections.
  Tinyproxy();
  ~Tinyproxy();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace zelvane::test
