#include "webshell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webshell/x11_focus.hpp"

namespace zelvane::webshell {

Window::Window(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {}

Window::~Window() {
  // Reached from the window's own destroy handler (destroyed_ set) or from the
  // shell's teardown, which destroys the widget first.
  if (!destroyed_ && window_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Every way the user brings a window up (the tray, the launcher, a deep link,
// reopening it after a close) comes here: a page whose process is gone and
// whose reload waits for the minute comes back at once.
void Window::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  revive_on_show(revival_);
}

void Window::focus() {
  gtk_widget_show(GTK_WIDGET(window_));
  revive_on_show(revival_);
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void Window::close() {
  if (destroyed_) return;
  // The destroy handler removes this object; nothing may touch it afterwards.
  gtk_widget_destroy(GTK_WIDGET(window_));
}

bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }

bool Window::is_active() const { return gtk_window_is_active(window_) != FALSE; }

bool Window::has_input_focus() const {
  if (const auto within = x11_focus_within(window_)) return *within;
  return is_active();
}

bool Window::is_maximized() const { return gtk_window_is_maximized(window_) != FALSE; }

void Window::toggle_maximize() {
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void Window::set_title(std::string_view title) {
  const std::string text(title);
  gtk_window_set_title(window_, text.c_str());
}

std::string Window::title() const {
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}

void Window::set_size(int width, int height) {
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_resize(window_, width, height);
  } else {
    gtk_window_set_default_size(window_, width, height);
  }
}

std::pair<int, int> Window::size() const {
  int w = 0;
  int h = 0;
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_get_size(window_, &w, &h);
  } else {
    gtk_window_get_default_size(window_, &w, &h);
  }
  return {w, h};
}

void Window::set_min_size(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                (width > 0 || height > 0) ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
}

void Window::load_url(std::string_view url) {
  const std::string text(url);
  revival_.drop_held();  // the new page starts a process of its own
  webkit_web_view_load_uri(view_, text.c_str());
}

void Window::stop_loading() { webkit_web_view_stop_loading(view_); }

std::string Window::url() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

bool Window::begin_move_drag() {
  if (!last_press_.valid) return false;
  gtk_window_begin_move_drag(window_, last_press_.button, last_press_.root_x, last_press_.root_y, last_press_.time);
  last_press_.valid = false;
  return true;
}

}  // namespace zelvane::webshell
