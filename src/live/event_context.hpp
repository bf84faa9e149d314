#pragma once
// What the event catalogue reads besides the event itself: the server-side
// notification preferences, the conversation directory and the mapping
// context built for each event.
//
// ServerPrefs and Conv are the records of the background connection's
// preference fetch and conversation directory (server_prefs.hpp,
// conversations.hpp).
//
// Threading: plain values; copy them out of the connection's lock.

#include <optional>
#include <string>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "core/time.hpp"
#include "live/conversations.hpp"
#include "live/server_prefs.hpp"

namespace zelvane::live {

// The mapping input of one event; every member is read only.
struct EffectContext {
  core::SysTime now{};
  std::string user_id;
  ServerPrefs server_prefs;
  core::NotifPrefs desktop_prefs;
  // Borrowed from the connection's locked state for the one call; null: empty.
  const ConvMap* conversations = nullptr;
  core::Lang lang = core::Lang::En;
  std::optional<bool> managed_previews;
  bool dnd = false;
};

}  // namespace zelvane::live
