#pragma once
// What remote control and the share panel ask of the desktop through GTK:
// monitors in physical pixels, a window's centre and monitor, the floating
// window settings, physical moves and the consent dialog.
//
// Threading: main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/geometry.hpp"
#include "control/records.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace zelvane::control {

// Every monitor in GDK's order, with `primary` set by position and size.
std::vector<MonitorRect> list_monitors();
// The monitor the window is on, when GDK knows it.
std::optional<MonitorRect> window_monitor(_GtkWindow* window);
// The window's centre in physical pixels, when its position and size are known.
std::optional<Point> window_centre(_GtkWindow* window);

// Kept out of the taskbar and pager, not focused when mapped; with
// `transparent` the window and its page have no background.
void make_floating(_GtkWindow* window, _WebKitWebView* view, bool transparent);
// Moves the window's top-left corner to physical pixels.
void move_physical(_GtkWindow* window, std::int32_t x, std::int32_t y);
// Sets the inner size in logical pixels of a window that is not resizable.
void set_fixed_size(_GtkWindow* window, int width, int height);
// The window's position in logical pixels.
std::optional<std::pair<double, double>> logical_position(_GtkWindow* window);

struct ConsentTexts {
  std::string title;
  std::string message;
  std::string allow;
  std::string deny;
};
// A warning dialog over `parent`; `answer` gets true only for the accepting
// button, false for the other one or when the dialog is closed or destroyed.
void show_consent_dialog(_GtkWindow* parent, const ConsentTexts& texts, std::function<void(bool)> answer);

}  // namespace zelvane::control
