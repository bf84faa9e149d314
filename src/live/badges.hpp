#pragma once
// The unread count: the server's badge summary, or the unread activity count
// when that cannot be had, handed to the state's set_unread hook.
//
// Threading: refresh_badges runs inside a task on the runtime; the parsers
// are pure. Include only where coroutines run (pulls in Boost.Asio).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/tarsel.hpp"

namespace zelvane::shell {
class State;
}

namespace zelvane::live {

inline constexpr std::uint32_t kMaxUnread = 99'999;

// The count from a GET /api/v1/home/badges body; none when invalid.
std::optional<std::uint32_t> badge_count(std::string_view body);
// The count from a GET /api/v1/activity/unread body; none when invalid.
std::optional<std::uint32_t> activity_unread_count(std::string_view body);

// Never fails: when both requests fail the shown count stays.
boost::asio::awaitable<void> refresh_badges(net::TarselSession session, shell::State& state);

}  // namespace zelvane::live
