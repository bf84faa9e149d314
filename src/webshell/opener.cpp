/*
 * Hands URIs and paths to the desktop's default programs and shows message dialogs that answer
 * through a callback. open_path turns its path into a URI for open_uri, which launches with the
 * context from user_launch_context and returns GLib's error text on failure.
 */
#include "webshell/opener.hpp"

#include <gtk/gtk.h>

#include "core/launch_env.hpp"

namespace zelvane::webshell {

GAppLaunchContext* user_launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  // The display's context carries the startup notice; either gets the
  // user's environment, not the program's run folder for temporary files.
  GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  return core::with_user_environment(context);
}

core::Status open_uri(std::string_view uri) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(uri);
  GError* error = nullptr;
  GAppLaunchContext* context = user_launch_context();
  const gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  g_object_unref(context);
  if (launched) return {};
  std::string message = error ? error->message : "cannot open";
  if (error) g_error_free(error);
  return core::fail(std::move(message));
}

core::Status open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto st = open_uri(uri);
  g_free(uri);
  return st;
}

bool take_file_dialog_turn(GObject* dialog) {
  static bool taken = false;  // main thread only
  if (taken) return false;
  taken = true;
  // Only the dialog that got the turn carries this reference, so a refused one cannot end
  // another's turn when it goes.
  g_object_weak_ref(dialog, [](gpointer, GObject*) { taken = false; }, nullptr);
  return true;
}

namespace {
struct Pending {
  std::function<void(bool)> answered;
};
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  // Destroyed before the callback runs, so the dialog is gone by the time the caller acts on the
  // answer.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (p->answered) p->answered(response == GTK_RESPONSE_ACCEPT);
}
}  // namespace

void show_message_dialog(const MessageDialog& d, std::function<void(bool accepted)> answered) {
  GtkWidget* w = gtk_message_dialog_new(d.parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                        d.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(w), d.cancel_label.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(w), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  // on_response takes ownership of the Pending and frees it after the answer.
  g_signal_connect(w, "response", G_CALLBACK(on_response), new Pending{std::move(answered)});
  gtk_widget_show(w);
}

}  // namespace zelvane::webshell
