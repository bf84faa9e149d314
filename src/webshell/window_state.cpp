/*
 * Keeps one geometry record per window label in memory and carries it between runs through a JSON
 * file. The constructor fills the map, attach applies a record to a new window and then connects
 * GTK signals, and those signals drive capture on each move, resize or state change. Captures
 * touch memory only; the disk is written by save, which a followed window's destruction triggers.
 */
#include "webshell/window_state.hpp"

#include <gtk/gtk.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "webshell/window.hpp"

namespace zelvane::webshell {

namespace {

// Handed to the signal handlers as raw pointers, so the store must outlive each window it follows.
struct Follow {
  WindowStateStore* store;
  Window* window;
};

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* f = static_cast<Follow*>(data);
  f->store->capture(*f->window);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* f = static_cast<Follow*>(data);
  f->store->capture(*f->window);
  return FALSE;
}

// Saves what the last capture recorded and reads nothing from the window, which is already being
// torn down.
void on_followed_window_destroyed(GtkWidget*, gpointer data) {
  auto* f = static_cast<Follow*>(data);
  f->store->save();
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
  // Read before the first window: a FIFO or a device in its place must not
  // stall the start or run memory up, so anything else reads as no records.
  auto bytes = core::read_regular_file(file_, core::kMaxSettingsFileBytes);
  if (!bytes) return;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return;
  for (const auto& [label, rec] : value->items()) {
    if (!rec.is_object()) continue;
    WindowGeometry g;
    // A key that is absent or of another type leaves the default: {"width": 900, "maximized":
    // "yes"} gives width 900, height 0, maximized false and visible true.
    auto num = [&](const char* k, int& out) {
      if (auto it = rec.find(k); it != rec.end() && it->is_number_integer()) out = it->get<int>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (auto it = rec.find(k); it != rec.end() && it->is_boolean()) out = it->get<bool>();
    };
    num("x", g.x);
    num("y", g.y);
    num("width", g.width);
    num("height", g.height);
    flag("maximized", g.maximized);
    flag("visible", g.visible);
    flag("decorated", g.decorated);
    flag("fullscreen", g.fullscreen);
    records_[label] = g;
  }
}

// Checked by attach and capture only; a record under such a label that is already in the file is
// still loaded and written back.
bool WindowStateStore::excluded(std::string_view label) {
  return label == "about" || label == "quick-reply" || label == "share-panel";
}

std::optional<WindowGeometry> WindowStateStore::get(std::string_view label) const {
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::attach(Window& window) {
  if (excluded(window.label())) return;
  GtkWindow* w = window.gtk_window();
  if (auto g = get(window.label())) {
    // Visibility is the start-up's own decision (hidden starts); the rest is restored.
    if (g->width > 0 && g->height > 0) gtk_window_set_default_size(w, g->width, g->height);
    gtk_window_move(w, g->x, g->y);
    gtk_window_set_decorated(w, g->decorated);
    if (g->maximized) gtk_window_maximize(w);
    if (g->fullscreen) gtk_window_fullscreen(w);
  }
  auto* follow = new Follow{this, &window};
  auto free_follow = [](gpointer p, GClosure*) { delete static_cast<Follow*>(p); };
  // Only this connection carries the free function, so follow is deleted once, with this closure;
  // the other two handlers borrow it.
  g_signal_connect_data(w, "destroy", G_CALLBACK(on_followed_window_destroyed), follow, free_follow, GConnectFlags(0));
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), follow);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_state), follow);
}

void WindowStateStore::capture(Window& window) {
  if (excluded(window.label())) return;
  GtkWindow* w = window.gtk_window();
  // Starting from the stored record keeps the fields not refreshed below: a 900x600 window
  // maximised to 1920x1080 stays recorded as 900x600 with maximized true.
  WindowGeometry g = records_[window.label()];
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  g.maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  g.visible = gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
  g.decorated = gtk_window_get_decorated(w) != FALSE;
  // A maximised or full-screen window keeps the size it returns to.
  if (!g.maximized && !g.fullscreen && gtk_widget_get_realized(GTK_WIDGET(w))) {
    gtk_window_get_position(w, &g.x, &g.y);
    gtk_window_get_size(w, &g.width, &g.height);
  }
  records_[window.label()] = g;
}

// Writes the whole map, so records of windows not opened in this run survive.
bool WindowStateStore::save() const {
  core::json::Value out = core::json::Value::object();
  for (const auto& [label, g] : records_) {
    out[label] = {{"x", g.x},         {"y", g.y},         {"width", g.width},         {"height", g.height},
                  {"maximized", g.maximized}, {"visible", g.visible}, {"decorated", g.decorated},
                  {"fullscreen", g.fullscreen}};
  }
  return core::write_atomic(file_, core::json::dump_pretty(out), false).has_value();
}

}  // namespace zelvane::webshell
