/*
 * Carries out the small page commands, most of which act at once on State or the windows and
 * return their result. Closing a window and opening a link check their input first and refuse with
 * a short error text. pick_folder is the exception: it posts its work to the UI loop and answers
 * through a callback. There a PickJob, owned by the dialog, sees to it that the caller gets one
 * answer however the dialog ends.
 */
#include "shell/small_commands.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "core/managed.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "runtime/ui.hpp"
#include "shell/state.hpp"
#include "shell/update_status.hpp"
#include "tray/tray_api.hpp"
#include "webshell/opener.hpp"
#include "webshell/shell.hpp"
#include "windows/windows_api.hpp"
#include "zelvane/version.hpp"

namespace zelvane::shell {

namespace {

using core::json::Value;

std::string lossy_path(const std::filesystem::path& p) {
  // Keep the bytes that are valid UTF-8; the JSON writer replaces the rest.
  return p.string();
}

}  // namespace

core::Status close_window(State& state, std::string_view label) {
  // The test for empty must precede front(), which is undefined on an empty view. "w3" passes;
  // "main", "" and "x1" are refused before any window is looked up.
  if (label.empty() || label == "main" || label.front() != 'w') return core::fail("main window");
  webshell::Window* w = state.shell ? state.shell->find(label) : nullptr;
  if (!w) return core::fail("window not found");
  w->close();
  return {};
}

namespace {

// Web links need a host and must carry neither user name nor password; a user name alone is enough
// to refuse. For the meeting schemes the name of the scheme alone decides.
bool may_leave_app(const core::Url& url) {
  if (url.scheme == "http" || url.scheme == "https") {
    return url.host && !url.host->empty() && url.username.empty() && url.password.empty();
  }
  for (const char* s : {"msteams", "zoommtg", "zoomus", "webex", "webexteams"}) {
    if (url.scheme == s) return true;
  }
  return false;
}

}  // namespace

core::Status open_external(State& state, std::string_view text) {
  auto url = core::parse_url(core::trim_c_space(text));
  if (!url) return std::unexpected(url.error());
  if (!may_leave_app(*url)) return core::fail("unsupported url");
  // Opens the parsed address written out again and not the text received, so what was checked is
  // what the browser gets.
  return state.windows().open_in_browser(url->href(), false);
}

void set_meeting_active(State& state, std::string_view label, bool active) {
  // A set and not a counter: a window that reports active twice and inactive once is no longer in
  // a meeting. Repeated calls are harmless.
  state.meeting_windows.with([&](std::set<std::string>& set) {
    if (active) {
      set.insert(std::string(label));
    } else {
      set.erase(std::string(label));
    }
  });
}

Value get_about(State& state) {
  const auto server = state.server_url();
  Value user = nullptr;
  if (server) {
    // The record is read in place, so the lock is held until the name has been copied out. The
    // user stays null when there is no server, no matching account or no stored name.
    std::lock_guard lock(state.settings.mutex());
    for (const auto& a : state.settings.record().accounts) {
      if (a.server == *server) {
        if (a.user_name) user = *a.user_name;
        break;
      }
    }
  }
  std::error_code ec;
  // With ec an unreadable location counts as not managed, where the other overload would throw.
  const bool managed = std::filesystem::exists(core::managed_config_path(), ec);
  Value r = Value::object();
  r["version"] = kAppVersion;
  r["platform"] = "linux";
  r["arch"] = "x86_64";
  r["brand"] = state.tray_api().brand();
  r["channel"] = state.update_channel();
  r["user"] = std::move(user);
  r["connection"] = std::string(desktop_state_text(state.conn_state_get()));
  r["data_dir"] = lossy_path(state.data_dir);
  r["managed"] = managed;
  r["self_update"] = true;
  // The status arrives as JSON text and is parsed so that it nests as an object and not as a
  // quoted string; text that does not parse becomes null.
  auto update = core::json::parse(update_status_json(state.update_status.get()));
  r["update"] = update ? std::move(*update) : Value(nullptr);
  return r;
}

core::Status open_log_folder_impl(State& state) { return webshell::open_path(state.log_dir); }
core::Status open_log_folder(State& state) { return open_log_folder_impl(state); }

Value os_idle_seconds() { return nullptr; }

namespace {

struct PickJob {
  std::function<void(core::Result<std::optional<std::string>>)> done;
  bool answered = false;
  void answer(core::Result<std::optional<std::string>> r) {
    // The first answer wins. The flag is set before done runs, so even a callback that leads back
    // here cannot be answered twice.
    if (answered) return;
    answered = true;
    done(std::move(r));
  }
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<PickJob*>(data);
  std::optional<std::string> path;
  // Any other response leaves path empty, which reaches the caller as a cancelled choice and not
  // as an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::string(file);
      g_free(file);
    }
  }
  job->answer(path);
  // Gives up the reference from the dialog's creation. The job is freed with the dialog, so the
  // answer must come before this line and job must not be used after it.
  g_object_unref(dialog);
}

}  // namespace

void pick_folder(State& /*state*/, std::function<void(core::Result<std::optional<std::string>>)> done) {
  // Shared, because the posted closure needs the callback and so does the last line when the post
  // is refused.
  auto job_done = std::make_shared<decltype(done)>(std::move(done));
  const bool posted = runtime::ui::post([job_done] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // The job lives with the dialog: when the dialog goes away unanswered,
    // the waiting caller learns that instead of waiting for ever.
    auto* job = new PickJob{*job_done};
    // After a normal answer this only frees the job, since the late "channel closed" is dropped by
    // the answered flag.
    g_object_set_data_full(G_OBJECT(dialog), "zelvane-pick", job, [](gpointer p) {
      auto* j = static_cast<PickJob*>(p);
      j->answer(core::fail("channel closed"));
      delete j;
    });
    if (!webshell::take_file_dialog_turn(G_OBJECT(dialog))) {
      // Answered before the unref, otherwise the caller would be told "channel closed" instead of
      // "busy".
      job->answer(core::fail("busy"));
      g_object_unref(dialog);
      return;
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) (*job_done)(core::fail("channel closed"));
}

}  // namespace zelvane::shell
