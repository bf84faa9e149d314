/*
 * Queries monitors and windows through GTK and applies window settings. GDK works in logical
 * pixels, so the monitor and centre queries multiply by an integer scale factor and move_physical
 * divides by it, while set_fixed_size and logical_position stay logical. The monitor queries share
 * one conversion, so their rectangles are comparable. The consent dialog does not block: it is
 * shown, and its callback runs later from the GTK main loop.
 */
#include "control/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zelvane::control {

namespace {

// Origin and size are both multiplied by the monitor's own factor: 1920 x 1080 at x 1920 with
// factor 2 becomes 3840 x 2160 at x 3840. A negative size becomes 0 before the cast to unsigned.
MonitorRect physical(GdkMonitor* monitor) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  const int s = gdk_monitor_get_scale_factor(monitor);
  const int f = s > 0 ? s : 1;
  MonitorRect m;
  m.scale = s;
  m.x = g.x * f;
  m.y = g.y * f;
  m.width = static_cast<std::uint32_t>(std::max(0, g.width * f));
  m.height = static_cast<std::uint32_t>(std::max(0, g.height * f));
  return m;
}

}  // namespace

std::vector<MonitorRect> list_monitors() {
  std::vector<MonitorRect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  std::optional<MonitorRect> primary;
  if (GdkMonitor* p = gdk_display_get_primary_monitor(display)) primary = physical(p);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    MonitorRect m = physical(monitor);
    // The primary is recognised by its rectangle, so mirrored monitors with equal rectangles are
    // all marked. When GDK reports no primary, none is.
    m.primary = primary && primary->x == m.x && primary->y == m.y && primary->width == m.width &&
                primary->height == m.height;
    out.push_back(m);
  }
  return out;
}

std::optional<MonitorRect> window_monitor(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!gdk || !display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) return std::nullopt;
  return physical(monitor);
}

std::optional<Point> window_centre(GtkWindow* window) {
  // An unrealized window has no GdkWindow to ask for its frame.
  if (!window || !gtk_widget_get_realized(GTK_WIDGET(window))) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  // Widened to 64 bits before multiplying. A frame at x 100 and 801 wide, at factor 2, gives 200 +
  // 1602 / 2 = 1001.
  const std::int64_t s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  const std::int64_t x = frame.x * s, y = frame.y * s;
  const std::uint64_t w = std::uint64_t(std::max(0, frame.width)) * s;
  const std::uint64_t h = std::uint64_t(std::max(0, frame.height)) * s;
  return Point{x + std::int64_t(w / 2), y + std::int64_t(h / 2)};
}

void make_floating(GtkWindow* window, WebKitWebView* view, bool transparent) {
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  if (transparent) {
    if (GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window))) {
      // The visual must be chosen before the window is realized; without an alpha channel the
      // cleared background could not show what lies behind.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    }
    // Stops GTK from painting the theme background under the page.
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
}

void move_physical(GtkWindow* window, std::int32_t x, std::int32_t y) {
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  // Integer division drops the remainder: 301 at factor 2 moves to logical 150, which is physical
  // 300.
  gtk_window_move(window, x / s, y / s);
}

void set_fixed_size(GtkWindow* window, int width, int height) {
  // GTK sizes a non-resizable window from its size request, so the resize alone would not be
  // enough.
  gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
  gtk_window_resize(window, width, height);
}

std::optional<std::pair<double, double>> logical_position(GtkWindow* window) {
  if (!window) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  return std::pair<double, double>{double(x), double(y)};
}

namespace {

// Shared by the dialog's two signal handlers. The flag is set before the callback runs, so a
// callback that itself destroys the dialog cannot be answered twice.
struct DialogState {
  std::function<void(bool)> answer;
  bool answered = false;
  void give(bool v) {
    if (answered) return;
    answered = true;
    if (answer) answer(v);
  }
};

}  // namespace

void show_consent_dialog(GtkWindow* parent, const ConsentTexts& texts, std::function<void(bool)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", texts.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.deny.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.allow.c_str(), GTK_RESPONSE_ACCEPT);
  // A stray Return refuses: only a deliberate choice grants control.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Owned by the "destroy" connection, whose closure notifier deletes it; the "response"
  // connection only borrows it.
  auto* state = new DialogState{std::move(answer)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        // Closing the window also arrives here, with a response other than accept, and counts as a
        // refusal. The destroy that follows calls give(false) again, which the flag turns into
        // nothing.
        static_cast<DialogState*>(p)->give(response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      state, nullptr, GConnectFlags(0));
  // Destroyed without an answer (its parent went away): refused.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<DialogState*>(p)->give(false); }), state,
      +[](gpointer p, GClosure*) { delete static_cast<DialogState*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace zelvane::control
