// The live subsystem's wiring: sessions start their background connection,
// and Tarsel events become desktop notifications.

#include "live/live_wiring.hpp"
#include "shell/run.hpp"

namespace {

[[maybe_unused]] const bool kWiredLive = [] {
  zelvane::shell::add_wiring([](zelvane::shell::AppParts& parts) {
    if (parts.state != nullptr && parts.runtime != nullptr) zelvane::live::wire_live(*parts.state, *parts.runtime);
  });
  return true;
}();

}  // namespace
