#pragma once
// Global keyboard shortcuts through X11 key grabs on the root window. libX11
// is loaded at run time, so the program starts (without shortcuts) where it
// is missing or no X display is reachable.
//
// Threading: main thread only. Key events are read from the X connection by
// a watch on the main loop and delivered there.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::webshell {

inline constexpr std::string_view kShowHideShortcut = "CommandOrControl+Shift+H";

// An accelerator in X terms: modifier mask and key symbol name.
struct Accelerator {
  unsigned modifiers = 0;  // X masks: Shift 1, Control 4, Mod1 (Alt) 8, Mod4 (Super) 64
  std::string keysym;      // X key symbol name: "h", "x", "F5", "space"
  bool operator==(const Accelerator&) const = default;
};

// "CommandOrControl+Shift+H" and the like; modifiers and key names are
// compared without regard to case. Fails on an unknown modifier or no key.
core::Result<Accelerator> parse_accelerator(std::string_view text);

class GlobalShortcuts {
 public:
  // pressed: true for a press, false for a release.
  using Handler = std::function<void(const std::string& accelerator, bool pressed)>;

  // Opens its own X connection on $DISPLAY; fails when libX11 or the display
  // is missing.
  static core::Result<std::unique_ptr<GlobalShortcuts>> open(Handler handler);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Fails when the text does not parse, the key has no code on this keyboard
  // or another client holds the grab.
  core::Status register_shortcut(std::string_view accelerator);
  core::Status unregister_shortcut(std::string_view accelerator);
  bool is_registered(std::string_view accelerator) const;

  struct Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::webshell
