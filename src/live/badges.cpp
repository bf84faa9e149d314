#include "live/badges.hpp"

#include <algorithm>
#include <limits>

#include "core/json.hpp"
#include "net/tarsel_async.hpp"
#include "shell/state.hpp"
#include "tray/tray_api.hpp"

namespace zelvane::live {
namespace {

// A member that may be absent or null; anything but a 64-bit integer is invalid.
bool read_count(const core::json::Value& obj, const char* key, std::int64_t& out) {
  out = 0;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

std::uint32_t clamp_count(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, kMaxUnread));
}

void set_unread(shell::State& state, std::uint32_t n) {
  state.tray_api().set_unread(n);
}

}  // namespace

std::optional<std::uint32_t> badge_count(std::string_view body) {
  auto v = core::json::parse(body);  // refuses repeated members anywhere
  if (!v || !v->is_object()) return std::nullopt;
  std::int64_t conversations = 0, missed = 0, activity = 0;
  if (const auto chat = v->find("chat"); chat != v->end() && !chat->is_null()) {
    if (!chat->is_object() || !read_count(*chat, "conversations", conversations)) return std::nullopt;
  }
  if (!read_count(*v, "calls_missed", missed) || !read_count(*v, "activity", activity)) return std::nullopt;
  // Each part is at most INT64_MAX; adding their positive parts cannot leave 64 bits unsigned.
  const std::uint64_t sum = static_cast<std::uint64_t>(std::max<std::int64_t>(conversations, 0)) +
                            static_cast<std::uint64_t>(std::max<std::int64_t>(missed, 0)) +
                            static_cast<std::uint64_t>(std::max<std::int64_t>(activity, 0));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMaxUnread));
}

std::optional<std::uint32_t> activity_unread_count(std::string_view body) {
  auto v = core::json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::int64_t unread = 0;
  if (!read_count(*v, "unread", unread)) return std::nullopt;
  return clamp_count(unread);
}

boost::asio::awaitable<void> refresh_badges(net::TarselSession session, shell::State& state) {
  auto r = co_await net::tarsel_send(session, net::tarsel_request(session, "GET", "/api/v1/home/badges"));
  if (r) {
    if (auto n = badge_count(r->body)) {
      set_unread(state, *n);
      co_return;
    }
  }
  auto f = co_await net::tarsel_send(session, net::tarsel_request(session, "GET", "/api/v1/activity/unread"));
  if (!f) co_return;
  if (auto n = activity_unread_count(f->body)) set_unread(state, *n);
}

}  // namespace zelvane::live
