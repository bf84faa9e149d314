#include "support/private_bus.hpp"

#include <stdexcept>

namespace zelvane::test {

PrivateBus::PrivateBus() {
  daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                    std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                                    std::map<std::string, std::optional<std::string>>{});
  if (!eventually([&] { return daemon_->output().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
    throw std::runtime_error("dbus-daemon did not start");
  const std::string out = daemon_->output();
  address_ = out.substr(0, out.find('\n'));
}

}  // namespace zelvane::test
