#pragma once
// What the event catalogue reads besides the event itself: the server-side
// notification preferences, the conversation directory and the mapping
// context built for each event.
//
// ServerPrefs and Conv are the records of the background connection's
// preference fetch and conversation directory; they are declared here so the
// catalogue and the rules can be built and tested on their own.
//
// Threading: plain values; copy them out of the connection's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/i18n.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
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
  std::vector<std::int64_t> days;  // 0 Sunday .. 6 Saturday; empty: every day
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

// One conversation of the directory.
struct Conv {
  std::string id;
  std::string kind;    // "dm": direct conversation
  std::string name;
  std::string notify;  // "all", "mentions", "none"; anything else acts as "all"
  std::optional<bool> notify_all;
  std::optional<std::string> muted_until;  // RFC 3339 instant
};

// The mapping input of one event; every member is read only.
struct EffectContext {
  core::SysTime now{};
  std::string user_id;
  ServerPrefs server_prefs;
  core::NotifPrefs desktop_prefs;
  // Borrowed from the connection's locked state for the one call; null: empty.
  const std::map<std::string, Conv>* conversations = nullptr;
  core::Lang lang = core::Lang::En;
  std::optional<bool> managed_previews;
  bool dnd = false;
};

}  // namespace zelvane::live
