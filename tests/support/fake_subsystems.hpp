/*
 * Implements eight subsystem interfaces in one object, so that a hand-built State has something to
 * call. connect() passes this object to the state, with a real subsystem in place of it where one
 * is given. An override first goes through note(), which counts the name under the mutex and then
 * runs on_call. After that it runs the matching on_... function if a test has set one, or gives a
 * fixed answer. Tests look at the result through count() or through what their own functions saw.
 */
#pragma once
// Stand-ins for every subsystem State connects to, for tests that build a
// State by hand. Each call is recorded by name; a test that cares about one
// sets its function (the default does nothing and answers an empty value).
//
// Threading: calls may come from any thread; the record has a lock of its own.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/control_api.hpp"
#include "live/live_api.hpp"
#include "office/office_api.hpp"
#include "securebrowser/secure_browser_api.hpp"
#include "shell/state.hpp"
#include "sync/sync_api.hpp"
#include "tray/tray_api.hpp"
#include "update/update_api.hpp"
#include "windows/call_info.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::test {

// The mutex covers only the call counts. The std::function members are read without it, so a test
// has to set them before another thread can make calls. unasked_window_due is atomic and may be
// changed while calls are running.
class FakeSubsystems : public windows::WindowsApi,
                             public tray::TrayApi,
                             public update::UpdateApi,
                             public live::LiveApi,
                             public sync::SyncApi,
                             public office::OfficeApi,
                             public control::ControlApi,
                             public securebrowser::SecureBrowserApi {
 public:
  // Real subsystems that take the place of a stand-in.
  struct Real {
    windows::WindowsApi* windows = nullptr;
    tray::TrayApi* tray = nullptr;
    update::UpdateApi* update = nullptr;
    live::LiveApi* live = nullptr;
  };
  // Real{} is written inside a function body, where the enclosing class counts as complete. As a
  // default argument of the other overload it would need Real's member initializers too early,
  // which GCC and Clang reject.
  void connect(shell::State& state) { connect(state, Real{}); }
  // Connects every subsystem of `state` to this object, except those given.
  void connect(shell::State& state, Real real) {
    // Windows, tray, update and live are chosen one by one; the other four are this object in
    // every case. With Real{.tray = &t}, tray calls go to t and are neither counted nor reported
    // to on_call here.
    state.connect({.windows = real.windows ? *real.windows : static_cast<windows::WindowsApi&>(*this),
                   .tray = real.tray ? *real.tray : static_cast<tray::TrayApi&>(*this),
                   .update = real.update ? *real.update : static_cast<update::UpdateApi&>(*this),
                   .live = real.live ? *real.live : static_cast<live::LiveApi&>(*this),
                   .sync = *this,
                   .office = *this,
                   .control = *this,
                   .secure_browser = *this});
  }

  // How often each call was made (by its interface's method name).
  int count(const std::string& name) const {
    // A name that was not noted gives 0, and so does a misspelled one. The key is the exact text
    // passed to note(), which for some methods has a prefix: "tray.build" and "sync.start", but
    // plain "set_unread" and "install" as "update.install".
    std::lock_guard lock(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }

  // Every call by name, after it was counted (from the caller's thread).
  std::function<void(const std::string&)> on_call;
  // Windows.
  std::function<core::Status(const std::string&)> on_build_main_window;
  std::function<void()> on_show_main_window;
  // Without a function the main window counts as not focused.
  std::function<bool()> on_main_window_focused;
  std::function<void(const std::string&)> on_navigate_main;
  std::function<void(const std::string&)> on_open_in_browser;
  // What pace_unasked_window answers.
  std::atomic<bool> unasked_window_due{true};
  // The three strings are the tag, the title and the body, in that order.
  std::function<void(const std::string&, const std::string&, const std::string&)> on_open_quick_reply_window;
  std::function<void(const windows::CallInfo&)> on_open_call_window;
  std::function<void(const std::string&)> on_close_call_window;
  // Gets the call's id first and the action second.
  std::function<void(const std::string&, const std::string&)> on_deliver_call_action;
  // Run by handle_deep_link() alone; on_deep_link() is counted but its URL is dropped.
  std::function<void(const std::string&)> on_handle_deep_link;
  // Tray.
  std::function<void(std::uint32_t)> on_set_unread;
  // Live.
  std::function<std::optional<live::NotifierCaps>()> on_notifier_capabilities;
  std::function<void(const std::string&, const std::string&, const std::string&)> on_notify_system;
  std::function<void(std::optional<std::filesystem::path>)> on_set_notifier_icon;
  // Takes tag, title and body. Left unset, the call answers with an error and not with an empty
  // status.
  std::function<core::Status(const std::string&, const std::string&, const std::string&)> on_show_web_notification;
  std::function<void(const std::string&)> on_decline_call;
  std::function<std::shared_ptr<shell::SessionHandle>(const shell::SessionStart&)> on_make_session;
  std::function<void(const std::shared_ptr<shell::SessionHandle>&)> on_spawn_session;
  std::function<void(shell::SessionHandle&)> on_signal_session_stop;
  std::function<std::optional<net::TarselSession>()> on_tarsel_snapshot;
  // Sync.
  std::function<core::json::Value()> on_sync_status;
  std::function<std::string()> on_device_name;
  std::function<core::SyncStatusTable()> on_status_table;
  std::function<void(bool)> on_pause_all;
  // Gets the session, which may be empty, and then the server. The call is counted as
  // "sync.set_session".
  std::function<void(std::optional<net::TarselSession>, const std::string&)> on_set_sync_session;
  // Office.
  std::function<bool(const std::filesystem::path&)> on_is_office_document;
  std::function<void(std::vector<std::string>)> on_queue_files;
  // Control.
  std::function<std::optional<std::string>()> on_active_control_window;
  std::function<void(const std::string&)> on_stop_control;
  std::function<std::optional<std::string>()> on_share_panel_target;

  // WindowsApi
  core::Status build_main_window(const std::string& url) override {
    note("build_main_window");
    return on_build_main_window ? on_build_main_window(url) : core::Status{};
  }
  // The comma runs note() first, so a count() made inside the test's function already includes the
  // current call.
  void show_main_window() override { note("show_main_window"), call(on_show_main_window); }
  bool main_window_focused() override {
    note("main_window_focused");
    return on_main_window_focused && on_main_window_focused();
  }
  void navigate_main(const std::string& route) override { note("navigate_main"), call(on_navigate_main, route); }
  core::Status open_in_browser(const std::string& url, bool) override {
    // The bool argument is not passed on, so a test sees only the URL.
    note("open_in_browser"), call(on_open_in_browser, url);
    return {};
  }
  // Reading the flag does not use it up: the answer stays true for repeated calls until a test
  // stores false.
  bool pace_unasked_window() override { return note("pace_unasked_window"), unasked_window_due.load(); }
  // Hands by_user straight back: spend(x, true) is true and spend(x, false) is false, however
  // often it is asked.
  bool spend(webshell::Spend, bool by_user) override { return note("spend"), by_user; }
  void open_quick_reply_window(const std::string& tag, const std::string& title, const std::string& body) override {
    note("open_quick_reply_window"), call(on_open_quick_reply_window, tag, title, body);
  }
  void close_quick_reply_window() override { note("close_quick_reply_window"); }
  void open_call_window(const windows::CallInfo& info) override { note("open_call_window"), call(on_open_call_window, info); }
  void close_call_window(const std::string& id) override { note("close_call_window"), call(on_close_call_window, id); }
  void deliver_call_action(const std::string& id, const std::string& action) override {
    note("deliver_call_action"), call(on_deliver_call_action, id, action);
  }
  void on_deep_link(const std::string&) override { note("on_deep_link"); }
  void handle_deep_link(const std::string& url) override { note("handle_deep_link"), call(on_handle_deep_link, url); }
  void on_second_instance(std::vector<std::string>, std::string) override { note("on_second_instance"); }
  // Answers false for every event, with no function to change that.
  bool on_window_event(webshell::Window&, webshell::WindowEvent) override { return note("on_window_event"), false; }
  void on_shortcut(const std::string&, bool) override { note("on_shortcut"); }

  // TrayApi
  core::Status build() override { return note("tray.build"), core::Status{}; }
  void refresh() override { note("tray.refresh"); }
  void refresh_status() override { note("tray.refresh_status"); }
  void set_unread(std::uint32_t n) override { note("set_unread"), call(on_set_unread, n); }
  void apply_brand() override { note("apply_brand"); }
  core::json::Value brand() override {
    note("brand");
    // A fixed object with a name and a null icon; a test cannot replace it through a function.
    return core::json::Value{{"name", "Zelvane Tarsel"}, {"icon", nullptr}};
  }
  void start_refresh_loop() override { note("tray.start_refresh_loop"); }

  // UpdateApi
  void start_loop() override { note("update.start_loop"); }
  void check_now() override { note("update.check_now"); }
  void install() override { note("update.install"); }

  // LiveApi
  void create_notifier() override { note("create_notifier"); }
  std::optional<live::NotifierCaps> notifier_capabilities() override {
    note("notifier_capabilities");
    return on_notifier_capabilities ? on_notifier_capabilities() : std::nullopt;
  }
  void set_notifier_icon(std::optional<std::filesystem::path> icon) override {
    // The icon is moved on to the function, which takes it by value, so the path is not copied on
    // the way.
    note("set_notifier_icon"), call(on_set_notifier_icon, std::move(icon));
  }
  void notify_system(const std::string& tag, const std::string& title, const std::string& body) override {
    note("notify_system"), call(on_notify_system, tag, title, body);
  }
  core::Status show_web_notification(const std::string& tag, const std::string& title,
                                     const std::string& body) override {
    note("show_web_notification");
    // A caller sees a failure unless the test sets a function, so a test of the successful path
    // must supply one.
    return on_show_web_notification ? on_show_web_notification(tag, title, body) : core::fail("unavailable");
  }
  void decline_call(const std::string& id) override { note("decline_call"), call(on_decline_call, id); }
  std::shared_ptr<shell::SessionHandle> make_session(const shell::SessionStart& start) override {
    note("make_session");
    // Null unless the test sets a function, so code that goes on to use the session needs
    // on_make_session to return a handle.
    return on_make_session ? on_make_session(start) : nullptr;
  }
  void spawn_session(const std::shared_ptr<shell::SessionHandle>& h) override {
    note("spawn_session"), call(on_spawn_session, h);
  }
  void signal_session_stop(shell::SessionHandle& h) override {
    note("signal_session_stop");
    if (on_signal_session_stop) on_signal_session_stop(h);
  }
  std::optional<net::TarselSession> tarsel_snapshot() override {
    note("tarsel_snapshot");
    return on_tarsel_snapshot ? on_tarsel_snapshot() : std::nullopt;
  }
  void set_session_notif_prefs(const core::NotifPrefs&) override { note("set_session_notif_prefs"); }

  // SyncApi
  void start() override { note("sync.start"); }
  void stop() override { note("sync.stop"); }
  void set_session(std::optional<net::TarselSession> s, const std::string& server) override {
    note("sync.set_session"), call(on_set_sync_session, std::move(s), server);
  }
  core::json::Value status() override {
    note("sync.status");
    // The default is a JSON object without keys, not a JSON null.
    return on_sync_status ? on_sync_status() : core::json::Value::object();
  }
  core::SyncStatusTable status_table() override {
    note("sync.status_table");
    return on_status_table ? on_status_table() : core::SyncStatusTable{};
  }
  std::string device_name() override {
    note("sync.device_name");
    return on_device_name ? on_device_name() : "test-device";
  }
  void pause_all(bool paused) override { note("sync.pause_all"), call(on_pause_all, paused); }
  void open_folder() override { note("sync.open_folder"); }

  // OfficeApi
  bool is_office_document(const std::filesystem::path& p) override {
    note("is_office_document");
    // Without a function no path counts as an office document.
    return on_is_office_document && on_is_office_document(p);
  }
  void queue_files(std::vector<std::string> paths) override { note("queue_files"), call(on_queue_files, std::move(paths)); }
  void pick_and_open_file() override { note("pick_and_open_file"); }
  void save_local_copy() override { note("save_local_copy"); }

  // ControlApi
  std::optional<std::string> active_control_window() override {
    note("active_control_window");
    return on_active_control_window ? on_active_control_window() : std::nullopt;
  }
  void stop_control(const std::string& reason) override { note("stop_control"), call(on_stop_control, reason); }
  std::optional<std::string> share_panel_target() override {
    note("share_panel_target");
    return on_share_panel_target ? on_share_panel_target() : std::nullopt;
  }
  void close_share_panel() override { note("close_share_panel"); }

  // SecureBrowserApi
  void close_all() override { note("secure_browser.close_all"); }

 private:
  // Counts first, with a new name starting at 0 and so becoming 1. on_call runs after the lock is
  // released, which lets it call count() or another method of this object without deadlock. Calls
  // it makes are noted in turn, so it must not answer a name by making the same call without end.
  void note(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      ++calls_[name];
    }
    if (on_call) on_call(name);
  }
  // Skips an empty function, which would throw std::bad_function_call if invoked. Any result is
  // dropped, so methods that must return the function's answer test and call it themselves. The
  // function is run by reference and not from a copy, so it must not be reassigned while a call is
  // in progress.
  template <class F, class... A>
  static void call(const F& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
  }

  // Mutable so that the const count() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

}  // namespace zelvane::test
