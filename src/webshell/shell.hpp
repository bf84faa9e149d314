#pragma once
// The window shell: labelled windows with web views on one shared web
// context, the `app` scheme, the page bridge (calls through the permission
// check to the dispatcher), named events and script evaluation.
//
// Threading: create and use on the main thread only, after GTK is
// initialised; workers reach it through runtime::ui::post / runtime::ui::call.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "webshell/app_scheme.hpp"
#include "webshell/bridge.hpp"
#include "webshell/window.hpp"

struct _GtkApplication;
struct _WebKitWebContext;

namespace zelvane::webshell {

enum class WindowEvent {
  CloseRequested,  // the user asked to close; the handler returns true to keep the window
  Destroyed,       // the window is gone; its label is free again after the handler
  FocusIn,
  FocusOut,
};

using WindowEventHandler = std::function<bool(Window& window, WindowEvent event)>;

class Shell {
 public:
  struct Config {
    AssetLookup assets;           // answers app://localhost/...
    std::string page_api_script;  // run in every frame right after the bridge is installed
    PermissionCheck check;        // every call passes it before the dispatcher
    Dispatcher dispatcher;
    WindowEventHandler on_window_event;       // optional
    std::function<void(Window&)> on_window_created;  // optional: before the window is first shown
    _GtkApplication* app = nullptr;           // optional: windows join it
    std::filesystem::path extensions_dir;     // empty: default_extensions_dir()
    // The run's own temporary folder, whose files WebKit's processes write
    // (web_temp.hpp); empty: none is trimmed.
    std::filesystem::path web_temp_dir;
    // The address of the Tarsel page, whose origin keeps a larger share of
    // the main context's storage; asked when the storage is weighed.
    std::function<std::optional<std::string>()> own_origin;
    // Whether a download or a print dialog may go ahead now; by_user: the
    // user's act asked for it. Unset, only the user's go ahead.
    std::function<bool(Spend what, bool by_user)> spend;
  };

  // Fails when the bridge extension is missing.
  static core::Result<std::unique_ptr<Shell>> create(Config config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Fails when the label is empty or already taken.
  core::Result<Window*> create_window(const WindowOptions& options);
  Window* find(std::string_view label) const;
  std::vector<std::string> labels() const;

  // Sends a named event to the main frame of the window's page, only when the
  // page's URL may listen (the check for "plugin:event|listen").
  core::Status emit(std::string_view label, std::string_view name, std::string_view payload_json);
  void emit_all(std::string_view name, std::string_view payload_json);

  // Evaluates script in the window's main frame; done gets the value as JSON
  // text ("null" for undefined) or the error text. done runs on the main thread.
  using EvalDone = std::function<void(core::Result<std::string>)>;
  void eval(std::string_view label, std::string_view script, EvalDone done = {});

  _WebKitWebContext* web_context() const noexcept;

  // The quit: every download still running is cancelled and its files
  // removed, its window told as of any failed download. Waits, within
  // `limit`, for WebKit's network processes to hear of the cancels, so that
  // no file they were about to create appears after the program ends. Main
  // thread; runs the main context meanwhile.
  void end_downloads(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ZELVANE_WEB_EXTENSIONS_DIR when set, else "web-extensions" beside the
// executable, else "../lib/zelvane-tarsel/web-extensions" from it.
std::filesystem::path default_extensions_dir();

}  // namespace zelvane::webshell
