#pragma once
// A session bus of its own for one test, so programs that claim a bus name
// (single instance, notifications) never meet those of tests running beside.

#include <memory>
#include <string>

#include "support/process.hpp"

namespace zelvane::test {

class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

}  // namespace zelvane::test
