/*
 * Turns server answers into the values the notification rules need: the preference record, minutes
 * of the day and the do-not-disturb flag.
 */
#include "live/server_prefs.hpp"

#include <charconv>

namespace zelvane::live {

core::Result<ServerPrefs> parse_server_prefs(std::string_view body) { return core::json::read<ServerPrefs>(body); }

namespace {

// from_chars takes no leading plus, so it is stripped first. Trailing characters, as in "12a", and
// values beyond 64 bits give none.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  else if (s.size() > 1 && s.front() == '-' && s[1] == '+') return std::nullopt;
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "22:30" gives 22 * 60 + 30 = 1350. A second colon lands in the minutes part and fails there.
std::optional<int> parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto h = parse_signed(text.substr(0, colon));
  const auto m = parse_signed(text.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  if (*h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

bool dnd_from_presence(const nlohmann::json& presence, core::SysTime now) {
  if (!presence.is_object()) return false;
  const auto items = presence.find("items");
  if (items == presence.end() || !items->is_array() || items->empty() || !(*items)[0].is_object()) return false;
  // Only the first item is looked at.
  const auto& first = (*items)[0];
  const auto status = first.find("status");
  if (status == first.end() || !status->is_string() || status->get_ref<const std::string&>() != "dnd") return false;
  const auto until_it = first.find("dndUntil");
  // A missing or unreadable end time leaves do-not-disturb on without limit.
  if (until_it == first.end() || !until_it->is_string()) return true;
  const auto& until = *until_it;
  const auto t = core::parse_rfc3339(until.get_ref<const std::string&>());
  if (!t) return true;
  // At the end instant itself the flag is already off.
  return now < *t;
}

}  // namespace zelvane::live
