#include "shell/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/dirs.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "manifest/assets.hpp"
#include "manifest/page_api.hpp"
#include "runtime/quit_guard.hpp"
#include "runtime/runtime.hpp"
#include "shell/session.hpp"
#include "webshell/appindicator.hpp"
#include "webshell/shell.hpp"
#include "webshell/web_temp.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "zelvane/version.hpp"
#include "windows/windows_api.hpp"
#include "live/live_api.hpp"
#include "sync/sync_api.hpp"

namespace zelvane::shell {

namespace {

constexpr std::size_t kManifestStack = 8u * 1024 * 1024;
constexpr const char* kStartFailed = "Zelvane Tarsel masaüstü uygulaması başlatılamadı";
// Parts of the quit's bound: the live connection's close and cursor save,
// the running downloads' cancel, and what is left for writing out before the
// process ends.
constexpr std::chrono::milliseconds kLiveStopLimit{2000};
constexpr std::chrono::milliseconds kExitSlack{500};
constexpr std::chrono::milliseconds kDownloadsStopLimit{1500};

// Everything run builds lives until the process ends.
struct Program {
  AppParts parts;
  StartArgs start;
  Assemble assemble;
  std::vector<std::string> argv;
  std::unique_ptr<manifest::AppContext> manifest;
  std::unique_ptr<manifest::PermissionAuthority> permissions;
  CommandDispatcher dispatcher;
  Registry registry;
  std::unique_ptr<webshell::DeepLinkFacility> deep_links;
  std::unique_ptr<core::XdgAutostart> autostart;
  std::unique_ptr<webshell::GlobalShortcuts> shortcuts;
  std::string shortcut_error;
  std::unique_ptr<webshell::WindowStateStore> window_state;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<webshell::Shell> shell;
  std::unique_ptr<webshell::WebTemp> web_temp;
  bool started = false;
  int status = 0;
};

Program* g_program = nullptr;

void fail_start(Program& p, GApplication* app, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  p.status = 1;
  g_application_quit(app);
}

std::optional<webshell::SchemeResponse> serve(const manifest::AssetSet& assets, std::string_view path) {
  auto r = manifest::serve_local(assets, path);
  if (!r) return std::nullopt;
  std::string type(r->content_type);
  if (!r->charset.empty()) type += fmt::format("; charset={}", r->charset);
  return webshell::SchemeResponse{std::move(r->bytes), std::move(type)};
}

// Windows exist only once set-up has connected the subsystems, so their
// events always reach the windows subsystem.
bool on_window_event(webshell::Window& window, webshell::WindowEvent event) {
  AppParts& parts = g_program->parts;
  if (event == webshell::WindowEvent::Destroyed && parts.window_state) parts.window_state->save();
  if (parts.state && parts.state->connected()) return parts.state->windows().on_window_event(window, event);
  return false;
}

void on_shortcut(const std::string& accelerator, bool pressed) {
  AppParts& parts = g_program->parts;
  if (parts.state && parts.state->connected()) parts.state->windows().on_shortcut(accelerator, pressed);
}

void grab_shortcut(GApplication*, gpointer) {
  Program& p = *g_program;
  auto sc = webshell::GlobalShortcuts::open(on_shortcut);
  if (!sc) {
    p.shortcut_error = sc.error().message;
    return;
  }
  p.shortcuts = std::move(*sc);
  p.parts.shortcuts = p.shortcuts.get();
  if (auto st = p.shortcuts->register_shortcut(webshell::kShowHideShortcut); !st) p.shortcut_error = st.error().message;
}

std::string setup_failed_text(const std::string& error) {
  return "Failed to setup app: error encountered during setup hook: " + error;
}

// At idle priority: the web view's start-up messages, work handed to the main
// thread and redraws all go first. One step per dispatch: the loop polls
// between steps, so a web process waiting on the main thread is answered after
// the step at hand rather than after the whole rest of set-up.
void defer_setup(GApplication* app, std::vector<DeferredSetup> steps) {
  struct Job {
    GApplication* app;
    std::vector<DeferredSetup> steps;
    std::size_t next = 0;
  };
  if (steps.empty()) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        core::Status st;
        try {
          st = job->steps[job->next++]();
        } catch (const std::exception& e) {
          st = core::fail(e.what());
        }
        if (!st) {
          fail_start(*g_program, job->app, setup_failed_text(st.error().message));
          return G_SOURCE_REMOVE;
        }
        return job->next < job->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Job{app, std::move(steps)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Every window without an icon of its own (all but a branded main window)
// shows the manifest's icon; set before the first window is realised, as GTK
// reads it then.
void set_default_window_icon(const manifest::WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() / 4 / std::size_t(icon.width) < std::size_t(icon.height)) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), std::size_t(icon.width) * std::size_t(icon.height) * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

void on_startup(GApplication* app, gpointer) {
  Program& p = *g_program;
  p.started = true;
  set_default_window_icon(p.manifest->default_window_icon);
  // The program lives in the tray: no window keeps it running.
  g_application_hold(app);
  // Proxy discovery's "gsettings" runs go on while the web context comes up.
  p.parts.gnome_proxy = net::pac::read_gsettings_ahead();
  auto runtime = runtime::Runtime::start();
  if (!runtime) return fail_start(p, app, fmt::format("{}: {}", kStartFailed, runtime.error().message));
  p.runtime = std::move(*runtime);
  // The tray's indicator library is loaded (and relocated) on a worker while
  // the web context comes up; the tray itself is built on this thread later.
  (void)p.runtime->post_blocking([] { (void)webshell::appindicator::load(); });

  webshell::Shell::Config config = program_shell_config(*p.manifest, *p.permissions, p.dispatcher);
  config.on_window_event = on_window_event;
  config.on_window_created = [&p](webshell::Window& w) {
    if (p.window_state) p.window_state->attach(w);
  };
  config.app = GTK_APPLICATION(app);
  if (p.web_temp) config.web_temp_dir = p.web_temp->path();
  // Read when the stored data is weighed: the server can change while the program runs.
  config.own_origin = [&p]() -> std::optional<std::string> {
    if (State* s = p.parts.state) return s->server_url();
    return std::nullopt;
  };
  auto shell = webshell::Shell::create(std::move(config));
  if (!shell) return fail_start(p, app, fmt::format("{}: {}", kStartFailed, shell.error().message));
  p.shell = std::move(*shell);

  p.parts.app = GTK_APPLICATION(app);
  p.parts.shell = p.shell.get();
  p.parts.runtime = p.runtime.get();
  p.parts.shortcuts = p.shortcuts.get();
  p.dispatcher.env().app = GTK_APPLICATION(app);
  p.dispatcher.env().shell = p.shell.get();
  p.dispatcher.env().runtime = p.runtime.get();
  p.dispatcher.env().registry = &p.registry;

  p.parts.defer = [app](std::vector<DeferredSetup> steps) { defer_setup(app, std::move(steps)); };
  auto st = p.assemble(p.parts, std::move(p.start));
  if (!st) {
    return fail_start(p, app, setup_failed_text(st.error().message));
  }
  if (!p.shortcut_error.empty()) {
    log::warn(log::target::app, "genel kısayol kaydedilemedi: {}", p.shortcut_error);
  }
}

// Both our own start and a second start's hand-over arrive here; only a
// remote one is news (our own arguments were read before the loop).
int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer) {
  if (!g_application_command_line_get_is_remote(cmd)) return 0;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmd);
  std::string dir = cwd ? cwd : "";
  AppParts& parts = g_program->parts;
  // A second start during our own set-up is answered once the loop runs it
  // again: set-up is the loop's first act, so this is only a failed start.
  if (parts.state && parts.state->connected()) parts.state->windows().on_second_instance(std::move(args), std::move(dir));
  return 0;
}

gboolean quit_on_request(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

void* build_manifest(void* out) {
  auto* slot = static_cast<core::Result<manifest::AppContext>*>(out);
  *slot = manifest::build_app_context(manifest::embedded_pages());
  return nullptr;
}

}  // namespace

webshell::Shell::Config program_shell_config(const manifest::AppContext& manifest, manifest::PermissionAuthority& permissions,
                                   CommandDispatcher& dispatcher) {
  const manifest::AssetSet* assets = manifest.assets;
  webshell::Shell::Config config;
  config.assets = [assets](std::string_view path) { return serve(*assets, path); };
  config.page_api_script = std::string(manifest::page_api_script());
  config.check = [perm = &permissions, d = &dispatcher](std::string_view command, std::string_view label,
                                                       std::string_view url) -> std::optional<std::string> {
    // The grants for web pages speak for the configured server: a frame of
    // any other origin (a site framed by a Tarsel page) gets nothing.
    if (url.starts_with("http://") || url.starts_with("https://")) {
      const State* state = d->env().state;
      const auto server = state ? state->server_url() : std::nullopt;
      const auto page = core::parse_url(url);
      const auto own = core::parse_url(server.value_or(""));
      if (!server || !page || !own || !core::same_origin(*page, *own)) {
        return fmt::format("Command {} not allowed by ACL", command);
      }
    }
    auto st = perm->check(command, label, url);
    if (st) return std::nullopt;
    return st.error().message;
  };
  config.dispatcher = [d = &dispatcher](const webshell::PageCall& call, webshell::Responder reply) { return d->invoke(call, std::move(reply)); };
  // No view exists before State is connected; should one ask, nothing goes.
  config.spend = [d = &dispatcher](webshell::Spend what, bool by_user) {
    State* state = d->env().state;
    return state && state->connected() && state->windows().spend(what, by_user);
  };
  return config;
}

void run(int argc, char** argv, Assemble assemble) {
  auto* p = new Program();
  g_program = p;
  p->assemble = std::move(assemble);
  for (int i = 0; i < argc; ++i) p->argv.emplace_back(argv[i]);
  p->start = start_args(p->argv);
  p->parts.dispatcher = &p->dispatcher;
  p->parts.registry = &p->registry;

  // GTK names the windows' class, and WebKit the web views' data and cache
  // folders, after the program's name, which would otherwise follow whatever
  // name the binary was started under; fixed, the class always matches the
  // desktop entry the program writes.
  g_set_prgname(webshell::kWindowClass);
  // WebKit's temporary files (large Blobs among them) go to a folder of this
  // run's, set before any web process starts and removed when the run ends.
  if (auto web_temp = webshell::WebTemp::open(webshell::default_web_temp_base())) {
    p->web_temp = std::move(*web_temp);
  } else {
    std::fprintf(stderr, "%s\n", web_temp.error().message.c_str());
  }
  // 1. Single instance on the session bus: a second start hands over its
  // arguments and working directory and ends.
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), nullptr);
  // Taken over as early as possible: a stop request during start-up still
  // ends the program cleanly once the loop runs, and within the quit's bound
  // even when the main thread never gets to it.
  if (auto st = runtime::quit::catch_stop_signals([app] { g_idle_add(quit_on_request, app); }); !st) {
    std::fprintf(stderr, "%s: %s\n", kStartFailed, st.error().message.c_str());
    std::exit(1);
  }
  // 2. Deep links (the schemes come with the manifest below).
  const auto env = core::EnvSnapshot::from_process();
  auto apps_dir = webshell::user_applications_dir();
  auto exe = core::current_executable();
  // 3-6. Notifications, opener, dialogs and the updater are layers the
  // subsystems call directly (shell/opener.hpp) or wire in themselves.
  // 7. Window positions and sizes.
  if (auto dirs = core::resolve_app_dirs(env)) {
    p->window_state = std::make_unique<webshell::WindowStateStore>(dirs->config_dir / webshell::kWindowStateFile);
    p->parts.window_state = p->window_state.get();
  }
  // 8. Start at login: the entry starts the program hidden.
  if (auto a = core::XdgAutostart::for_current_user(env, {std::string(kHiddenFlag)})) {
    p->autostart = std::make_unique<core::XdgAutostart>(std::move(*a));
    p->parts.autostart = p->autostart.get();
  }
  // 9. Global shortcut (only the primary instance grabs it, at start-up below).

  // Dispatcher, set-up and window-event handler are installed through the
  // shell's configuration at start-up. The manifest is built on a thread with
  // a large stack, as its generated builder needs.
  core::Result<manifest::AppContext> built = core::fail("manifest not built");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, build_manifest, &built); err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!built) {
    std::fprintf(stderr, "building the application manifest failed: %s\n", built.error().message.c_str());
    std::exit(101);
  }
  p->manifest = std::make_unique<manifest::AppContext>(std::move(*built));
  p->permissions = manifest::make_permission_authority(*p->manifest);
  p->parts.manifest = p->manifest.get();
  p->parts.permissions = p->permissions.get();
  if (apps_dir && exe) {
    p->deep_links = std::make_unique<webshell::DeepLinkFacility>(p->manifest->deep_link_schemes, p->argv, *apps_dir, *exe);
    p->parts.deep_links = p->deep_links.get();
  }

  // The shortcut needs the primary instance: grabbed when registration has
  // succeeded (startup runs only there), before set-up.
  g_signal_connect(app, "startup", G_CALLBACK(grab_shortcut), nullptr);
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);

  const int loop_status = g_application_run(G_APPLICATION(app), argc, argv);
  int status = p->status != 0 ? p->status : loop_status;
  if (p->started) {
    // Whatever hangs below (a stuck request on the blocking pool, a keyring
    // prompt, a server silent during the WebSocket close), the process ends
    // within the quit's bound.
    const auto deadline = std::chrono::steady_clock::now() + runtime::quit::kQuitLimit;
    runtime::quit::arm_deadline(runtime::quit::kQuitLimit, status);
    // Downloads still running leave no partial file behind.
    if (p->shell) p->shell->end_downloads(kDownloadsStopLimit);
    if (State* s = p->parts.state; s && s->connected()) {
      stop_session(*s);
      s->sync().stop();
      // The live connection sends its closing frame and saves its cursor
      // before the runtime stops.
      (void)s->live().wait_stopped(kLiveStopLimit);
    }
    if (p->window_state) p->window_state->save();
    runtime::ui::close();
    if (p->runtime) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Slack for the flush below, so the guard's forced end stays the exception.
      if (!p->runtime->stop_within(std::max(left - kExitSlack, std::chrono::milliseconds(0)))) {
        log::warn(log::target::app, "kapanışta biten görevler beklenmedi");
      }
    }
  }
  std::fflush(nullptr);
  p->web_temp.reset();
  // Windows, web views and the runtime's objects end with the process.
  std::_Exit(status);
}

}  // namespace zelvane::shell
