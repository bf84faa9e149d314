#pragma once
// The background connection of a signed-in session: WebSocket with catch-up
// from the stored cursor, the first and periodic fetches, liveness and sleep
// checks, back-off with jitter, and the session-expired path.
//
// Threading: the task runs on a strand of the given io_context and is
// sequential in itself; it meets other threads only through BgShared's lock,
// State's own locks and the stop cell.

#include <functional>
#include <memory>

#include "live/bg_shared.hpp"

namespace boost::asio {
class io_context;
}

namespace zelvane::live {

// Spawns run_background_connection on io and detaches it; on_end (optional)
// runs when the task has ended.
void spawn_background_connection(boost::asio::io_context& io, std::shared_ptr<BgShared> bg,
                                 std::function<void()> on_end = {});

// The catch-up page of "/api/v1/notify/events".
struct EventPage {
  std::vector<nlohmann::ordered_json> items;
  bool more = false;
  std::int64_t cursor = 0;
};
core::Result<EventPage> parse_event_page(std::string_view body);

}  // namespace zelvane::live
