// Every signal WebKit declares for a web view, its context, a download and
// the script manager has a row in the table of what it can make the desktop
// do; every signal the shell connects on a real view, its window and its
// context has a row that says so. A WebKit upgrade with a new signal, or a
// new connection, fails here until its row is written.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/shell.hpp"
#include "webshell/signal_bounds.hpp"

namespace zelvane::webshell {
namespace {

std::vector<std::string> own_signals(GType type) {
  g_type_class_unref(g_type_class_ref(type));
  guint n = 0;
  guint* ids = g_signal_list_ids(type, &n);
  std::vector<std::string> out;
  for (guint i = 0; i < n; ++i) out.emplace_back(g_signal_name(ids[i]));
  g_free(ids);
  return out;
}

const SignalBound* row_of(std::string_view type, std::string_view signal) {
  for (const auto& row : signal_bounds())
    if (row.type == type && row.signal == signal) return &row;
  return nullptr;
}

GType webkit_type(std::string_view name) {
  if (name == "WebKitWebView") return WEBKIT_TYPE_WEB_VIEW;
  if (name == "WebKitWebViewBase") return WEBKIT_TYPE_WEB_VIEW_BASE;
  if (name == "WebKitWebContext") return WEBKIT_TYPE_WEB_CONTEXT;
  if (name == "WebKitDownload") return WEBKIT_TYPE_DOWNLOAD;
  if (name == "WebKitUserContentManager") return WEBKIT_TYPE_USER_CONTENT_MANAGER;
  if (name == "GtkWidget") return GTK_TYPE_WIDGET;
  return G_TYPE_INVALID;
}

TEST(SignalBounds, EveryWebKitSignalHasARowWithItsBoundAndEveryRowNamesASignal) {
  for (const auto name : bounded_webkit_types()) {
    const GType type = webkit_type(name);
    ASSERT_NE(type, G_TYPE_INVALID) << name;
    for (const auto& signal : own_signals(type)) {
      const SignalBound* row = row_of(name, signal);
      EXPECT_NE(row, nullptr) << name << "::" << signal << " has no row";
      if (row) {
        EXPECT_FALSE(row->effect.empty() || row->bound.empty()) << name << "::" << signal;
      }
    }
  }
  for (const auto& row : signal_bounds()) {
    const GType type = webkit_type(row.type);
    ASSERT_NE(type, G_TYPE_INVALID) << row.type;
    g_type_class_unref(g_type_class_ref(type));
    EXPECT_NE(g_signal_lookup(std::string(row.signal).c_str(), type), 0u) << row.type << "::" << row.signal;
  }
}

// How many handlers each signal has on the instance, by (declaring type,
// name), over the instance's type and every type above it.
using Handlers = std::map<std::pair<std::string, std::string>, int>;

Handlers handlers_of(gpointer instance) {
  Handlers out;
  for (GType t = G_OBJECT_TYPE(instance); t != G_TYPE_INVALID; t = g_type_parent(t)) {
    guint n = 0;
    guint* ids = g_signal_list_ids(t, &n);
    for (guint i = 0; i < n; ++i) {
      std::vector<gulong> blocked;
      while (gulong h = g_signal_handler_find(instance, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                              ids[i], 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(instance, h);
        blocked.push_back(h);
      }
      for (gulong h : blocked) g_signal_handler_unblock(instance, h);
      if (!blocked.empty()) out[{g_type_name(t), g_signal_name(ids[i])}] = static_cast<int>(blocked.size());
    }
    g_free(ids);
  }
  return out;
}

// The signals the shell connected: those with more handlers than WebKit and
// GTK put on a bare instance of their own.
std::vector<std::pair<std::string, std::string>> added(const Handlers& shell, const Handlers& bare) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, n] : shell) {
    auto it = bare.find(key);
    if (n > (it == bare.end() ? 0 : it->second)) out.push_back(key);
  }
  return out;
}

TEST(SignalBounds, EverySignalTheShellConnectsHasARowThatSaysSo) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  Shell::Config config;
  config.extensions_dir = ZT_WEB_EXTENSIONS_DIR;
  auto shell = Shell::create(std::move(config));
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  WebViewHandlers handlers;
  handlers.navigation = [](const std::string&) { return true; };
  handlers.navigation_refused = [](const std::string&, bool) {};
  handlers.new_window = [](const std::string&) {};
  handlers.page_load = [](const std::string&, bool) {};
  handlers.page_committed = [](const std::string&) {};
  handlers.download_destination = [](const std::string&, const std::string&) { return std::nullopt; };
  handlers.download_finished = [](const std::string&, const std::optional<std::string>&, webshell::DownloadEnd) {};
  auto plain = (*shell)->create_window({.label = "plain", .visible = false, .handlers = handlers});
  ASSERT_TRUE(plain.has_value());
  WindowOptions apart{.label = "apart", .visible = false, .handlers = handlers};
  apart.isolated = IsolatedView{.ephemeral = true, .http_proxy = "http://127.0.0.1:9", .proxy_username = "u",
                                .proxy_password = "p"};
  auto isolated = (*shell)->create_window(apart);
  ASSERT_TRUE(isolated.has_value());

  // What WebKit and GTK connect by themselves, on a bare view in a bare window.
  GtkWidget* bare_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bare_view = webkit_web_view_new_with_context((*shell)->web_context());
  gtk_container_add(GTK_CONTAINER(bare_window), bare_view);
  WebKitWebContext* bare_context = webkit_web_context_new();
  const Handlers bare_view_handlers = handlers_of(bare_view);
  const Handlers bare_window_handlers = handlers_of(bare_window);

  std::vector<std::pair<std::string, std::string>> seen;
  for (Window* w : {*plain, *isolated}) {
    for (auto& s : added(handlers_of(w->web_view()), bare_view_handlers)) seen.push_back(s);
    for (auto& s : added(handlers_of(w->gtk_window()), bare_window_handlers)) seen.push_back(s);
  }
  for (auto& s : added(handlers_of((*shell)->web_context()), handlers_of(bare_context))) seen.push_back(s);
  ASSERT_FALSE(seen.empty());
  for (const auto& [type, signal] : seen) {
    const SignalBound* row = row_of(type, signal);
    EXPECT_TRUE(row && row->connected) << type << "::" << signal << " is connected without a row that says so";
  }
  // And a row that says "connected" for a view or its window is.
  for (const auto& row : signal_bounds()) {
    if (!row.connected || (row.type != "WebKitWebView" && row.type != "GtkWidget")) continue;
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), std::pair<std::string, std::string>(row.type, row.signal)) !=
                seen.end())
        << row.type << "::" << row.signal << " is not connected";
  }
  (*plain)->close();
  (*isolated)->close();
  gtk_widget_destroy(bare_window);
  g_object_unref(bare_context);
}

}  // namespace
}  // namespace zelvane::webshell
