// The program's entry: directories, log, start line, then the main loop.

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <cstdio>

#include "core/dirs.hpp"
#include "core/log.hpp"
#include "zelvane/version.hpp"

namespace {

gboolean on_quit_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

void on_activate(GApplication*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvane;
  auto dirs = core::resolve_app_dirs(core::EnvSnapshot::from_process());
  if (!dirs) {
    std::fprintf(stderr, "%s: cannot determine the home directory\n", kAppName);
    return 1;
  }
  log::install_file_logger(dirs->log_dir);
  log::info(log::target::app, "başlatıldı: sürüm {} {}", kAppVersion, kOsName);

  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, app);
  g_unix_signal_add(SIGTERM, on_quit_signal, app);
  // The program lives in the background (tray) without any window open.
  g_application_hold(G_APPLICATION(app));
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
