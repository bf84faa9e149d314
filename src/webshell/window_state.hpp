#pragma once
// Persistence of window positions and sizes: one record per window label in
// ".window-state.json" of the configuration directory, restored when a window
// is created and written when a window goes and when the program ends.
// Windows "about", "quick-reply" and "share-panel" are left alone.
//
// Threading: main thread only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::webshell {

class Window;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file);

  static bool excluded(std::string_view label);

  // Restores the window's last record and follows its changes from now on.
  void attach(Window& window);
  // Records the window's current geometry (before it goes).
  void capture(Window& window);
  bool save() const;

  std::optional<WindowGeometry> get(std::string_view label) const;
  void put(std::string label, WindowGeometry g) { records_[std::move(label)] = g; }

 private:
  std::filesystem::path file_;
  std::map<std::string, WindowGeometry, std::less<>> records_;
};

}  // namespace zelvane::webshell
