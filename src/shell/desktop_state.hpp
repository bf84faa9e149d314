#pragma once
// The background connection's state as the pages and the tray see it.

#include <string_view>

namespace zelvane::shell {

enum class DesktopState { Idle, Connecting, Connected, Offline, SignedOut };

// "idle", "connecting", "connected", "offline", "signed_out".
constexpr std::string_view desktop_state_text(DesktopState s) {
  switch (s) {
    case DesktopState::Idle: return "idle";
    case DesktopState::Connecting: return "connecting";
    case DesktopState::Connected: return "connected";
    case DesktopState::Offline: return "offline";
    case DesktopState::SignedOut: return "signed_out";
  }
  return "idle";
}

}  // namespace zelvane::shell
