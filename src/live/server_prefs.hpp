#pragma once
// The user's server-side notification preferences and do-not-disturb flag,
// their strict JSON form, and the small parsers the rules use.
//
// Threading: stateless functions; the values live in BgState under its mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace zelvane::live {

struct ModulePref {
  bool system = true;
  bool sound = true;
};

struct Quiet {
  bool enabled = false;
  std::string from;
  std::string to;
  std::string tz;
  std::vector<std::int64_t> days;
};

struct ServerPrefs {
  std::map<std::string, ModulePref> modules;
  Quiet quiet;
  bool sound = true;
  bool previews = true;
};

inline auto json_fields(core::json::For<ModulePref>) {
  using namespace core::json;
  return std::tuple{field("system", &ModulePref::system), field("sound", &ModulePref::sound)};
}
inline auto json_fields(core::json::For<Quiet>) {
  using namespace core::json;
  return std::tuple{field("enabled", &Quiet::enabled), field("from", &Quiet::from), field("to", &Quiet::to),
                    field("tz", &Quiet::tz), field("days", &Quiet::days)};
}
inline auto json_fields(core::json::For<ServerPrefs>) {
  using namespace core::json;
  return std::tuple{field("modules", &ServerPrefs::modules), field("quiet", &ServerPrefs::quiet),
                    field("sound", &ServerPrefs::sound), field("previews", &ServerPrefs::previews)};
}

// A response body: exactly one JSON value holding the record.
core::Result<ServerPrefs> parse_server_prefs(std::string_view body);

// "H:M" -> minutes since midnight; none unless 0..23 and 0..59.
std::optional<int> parse_hhmm(std::string_view text);

// The do-not-disturb flag from the presence answer at wall-clock `now`.
bool dnd_from_presence(const nlohmann::json& presence, core::SysTime now);

}  // namespace zelvane::live
