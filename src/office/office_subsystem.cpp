/*
 * Joins the office functions to the running program by filling one OfficeEnv with callbacks into
 * State, the windows and the runtime. The public methods are thin: they hand that record to the
 * queue, the picker or the local copy code. Callbacks and started jobs hold plain pointers to
 * State, the runtime and the record, so all three must outlive any work still under way.
 */
#include "office/office_subsystem.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "live/live_api.hpp"
#include "office/dialogs.hpp"
#include "office/documents.hpp"
#include "office/import.hpp"
#include "office/local_copy.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "shell/state.hpp"
#include "vaulto/node_id.hpp"
#include "webshell/shell.hpp"
#include "webshell/window.hpp"
#include "windows/windows_api.hpp"

namespace zelvane::office {

// The language and the file-open switch are copied once here, whereas the session, folder and
// window address are asked for afresh at each call.
OfficeSubsystem::OfficeSubsystem(shell::State& state, runtime::Runtime& runtime) {
  env_.lang = state.lang;
  env_.file_open_disabled = state.managed.disable_file_open;
  env_.links = &state.office_links;
  env_.links_file = state.data_dir / kOfficeLinksFile;
  state.office_links.set(load_office_links(env_.links_file));

  shell::State* s = &state;
  env_.session = [s] { return s->live().tarsel_snapshot(); };
  env_.folder_id = [s]() -> std::optional<std::string> {
    std::lock_guard lock(s->settings.mutex());
    return s->settings.record().office.folder_id;
  };
  env_.notify = [s](const std::string& title, const std::string& body) { s->live().notify_system("file", title, body); };
  env_.show_main_window = [s] { s->windows().show_main_window(); };
  env_.navigate_main = [s](const std::string& route) { s->windows().navigate_main(route); };
  env_.main_window_url = [s]() -> std::optional<std::string> {
    // The window is looked up and read on the main thread. The outer optional says whether the
    // call ran at all, the inner one whether there was an address; both failures become none.
    auto url = runtime::ui::call([s]() -> std::optional<std::string> {
      webshell::Window* main = s->shell ? s->shell->find("main") : nullptr;
      if (!main) return std::nullopt;
      std::string u = main->url();
      if (u.empty()) return std::nullopt;
      return u;
    });
    return url ? *url : std::nullopt;
  };
  env_.park = [s](std::vector<std::string> paths) {
    s->pending_files.with([&](std::vector<std::string>& pending) {
      for (auto& p : paths) pending.push_back(std::move(p));
    });
  };
  runtime::Runtime* rt = &runtime;
  env_.run_blocking = [rt](std::function<void()> job) { return rt->post_blocking(std::move(job)); };
  env_.open_dialog = [](std::function<void(std::vector<std::string>)> done) {
    // The page's command and the tray's entry run on the main thread, and
    // the page is to hear "busy" at once while another file dialog is open.
    if (runtime::ui::is_main_thread()) return show_open_documents_dialog(std::move(done));
    // From another thread the result only says that the job was queued; whether a dialog was
    // already open is not known yet and cannot be returned.
    return runtime::ui::post([done = std::move(done)]() mutable { (void)show_open_documents_dialog(std::move(done)); });
  };
  env_.save_dialog = [](SaveDialogRequest request, std::function<void(SaveAnswer)> done) {
    // Not queued (the main loop has ended): done goes with the job, which
    // answers "channel closed" to the waiting copy.
    (void)runtime::ui::post([request = std::move(request), done = std::move(done)]() mutable {
      show_save_dialog(request, std::move(done));
    });
  };
}

// The namespace is spelled out because the bare name would find this member and call itself.
bool OfficeSubsystem::is_office_document(const std::filesystem::path& path) { return office::is_office_document(path); }

void OfficeSubsystem::queue_files(std::vector<std::string> paths) { queue_office_files(env_, std::move(paths)); }

void OfficeSubsystem::pick_and_open_file() { (void)pick_documents(); }

// A success means only that the picker was accepted; the paths arrive later in the callback, which
// queues them.
core::Status OfficeSubsystem::pick_documents() {
  const OfficeEnv* env = &env_;
  if (!env_.open_dialog([env](std::vector<std::string> paths) { queue_office_files(*env, std::move(paths)); })) {
    return core::fail("busy");
  }
  return {};
}

// No caller waits for this result, so an error goes to the log and a cancelled dialog leaves no
// trace.
void OfficeSubsystem::save_local_copy() {
  const OfficeEnv* env = &env_;
  (void)env_.run_blocking([env] {
    auto saved = save_local_copy_of_node(*env, std::nullopt);
    if (!saved) log::info(log::target::office, "yerel kopya: {}", saved.error().text());
  });
}

// Blocks through the requests and the dialog, so a call from the main thread would wait for a
// dialog that thread could never show.
core::Result<std::optional<std::string>> OfficeSubsystem::save_copy(const std::optional<std::string>& node_id) {
  return save_local_copy_of_node(env_, node_id);
}

core::Status set_office_folder(shell::State& state, const std::optional<std::string>& folder_id,
                               const std::optional<std::string>& folder_name) {
  // An empty id names no folder: it clears the choice like an absent one.
  std::optional<std::string> id;
  if (folder_id && !folder_id->empty()) {
    // Checked before the lock and before any field is written, so a rejected id leaves both id and
    // name untouched.
    if (!vaulto::check_node_id(*folder_id)) return core::fail("invalid");
    id = *folder_id;
  }
  {
    // Id and name change under one lock, so a reader holding it never sees the new id beside the
    // old name.
    std::lock_guard lock(state.settings.mutex());
    auto& office = state.settings.record().office;
    office.folder_id = id;
    office.folder_name = folder_name ? std::optional<std::string>(core::utf8_prefix(*folder_name, 255)) : std::nullopt;
  }
  core::save_settings(state.settings);
  return {};
}

}  // namespace zelvane::office
