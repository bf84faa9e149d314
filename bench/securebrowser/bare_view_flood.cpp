// Bare WebKitGTK views, none of this program's code, whose pages move to a
// new host every 50 ms: the UI process's memory when each navigation's policy
// decision is refused at once, beside when it is answered only after the page
// has moved on (as a check held for its verdict is). Prints the RSS every 10 s.
// Run under a display (scripts/test-env):
//   zt_bare_view_flood at-once|late [views] [seconds]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../proc_status.hpp"

namespace {

bool g_late = false;
int g_decisions = 0;
int g_seconds = 90;
int g_ticks = 0;

long rss_kib() { return zelvane::bench::proc_status_kib("VmRSS"); }

gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (g_str_has_prefix(uri, "data:")) return FALSE;
  ++g_decisions;
  if (!g_late) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // Answered when the page's next navigation comes, after it has moved on.
  if (auto* previous = static_cast<WebKitPolicyDecision*>(g_object_get_data(G_OBJECT(view), "pending"))) {
    webkit_policy_decision_ignore(previous);
  }
  g_object_set_data_full(G_OBJECT(view), "pending", g_object_ref(d), g_object_unref);
  return TRUE;
}

gboolean report(gpointer) {
  g_ticks += 10;
  std::printf("%s t=%ds decisions=%d RSS %ld KiB\n", g_late ? "late" : "at-once", g_ticks, g_decisions, rss_kib());
  std::fflush(stdout);
  if (g_ticks >= g_seconds) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_late = argc > 1 && std::string(argv[1]) == "late";
  const int views = argc > 2 ? std::stoi(argv[2]) : 16;
  g_seconds = argc > 3 ? std::stoi(argv[3]) : 90;
  const char* page =
      "data:text/html,<script>var i=0;setInterval(function(){location.href='http://h'+(i++)+'.invalid/';},50)</script>";
  for (int i = 0; i < views; ++i) {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_new_ephemeral()));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, page);
  }
  g_timeout_add_seconds(10, report, nullptr);
  gtk_main();
}
