#pragma once
// Updates from the Tarsel server: the check, the updater's status and its
// publication, the background loop and the installation.
//
// Wiring (set-up): UpdateSubsystem (update_subsystem.hpp) keeps the updater
// that make_updater(app_context, state) gives once the State and the Shell
// exist; then spawn_update_loop(state) (update_loop.hpp).
// The dispatcher answers the commands with check_update / install_update; the
// tray calls update_check_task / update_install_task for its two entries and
// fills Updater::apply_tray to receive their texts.
//
// Threading: the check and the install block (network, disk, pkexec) and run
// on the runtime's blocking pool; check_update, install_update and the *_task
// functions only queue them and return at once. Status changes are published
// from whatever thread makes them: the About window's event and the dialogs
// reach the main thread through runtime::ui::post. Locks of State are taken one at a
// time and never held across a publication.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "shell/state.hpp"
#include "tray/tray_model.hpp"
#include "update/update_dialog.hpp"
#include "update/update_facility.hpp"
#include "shell/update_status.hpp"

namespace zelvane::manifest {
struct AppContext;
}

namespace zelvane::update {

// The update found by the last check that found one.
struct PendingUpdate {
  Release release;
};

// What a check returns to its caller.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};

// Counts a download's bytes and says after each chunk which Downloading
// percent to publish: only one that differs from the last published (none
// counts as published at the start, so an unknown size publishes once).
class DownloadProgress {
 public:
  // The percent to publish (itself none when the size is unknown), or nothing.
  std::optional<std::optional<unsigned>> feed(std::uint64_t chunk, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::optional<unsigned>> published_;
};

// The updater's configuration and its ways out to the desktop. Every member
// has a working default from make_updater; tests replace them.
struct Updater {
  std::string version;  // the running version
  std::string pubkey;   // Base64 of the minisign public-key file packages are checked against
  std::string target = "linux";
  std::string arch = "x86_64";
  std::function<std::filesystem::path()> executable = running_executable;
  std::function<InstallKind(const std::filesystem::path&)> install_kind = [](const std::filesystem::path& exe) {
    return detect_install_kind(exe);
  };
  std::filesystem::path download_dir;  // private folder for downloaded packages

  // Sends an event to one window (default: Shell::emit on the main thread).
  std::function<void(std::string label, std::string event, std::string payload)> emit;
  // Receives the tray entries' texts (the tray fills it; empty: no tray).
  std::function<void(const tray::UpdateEntries&)> apply_tray;
  // Shows a dialog without waiting; answer runs later (default: GTK on the main thread).
  std::function<void(const DialogTexts&, std::optional<std::string> parent, std::function<void(DialogAnswer)> answer)>
      show_dialog;
  // A desktop notice of the kind "update" (the notification subsystem fills it).
  std::function<void(std::string title, std::string body)> notify;
  // Runs a program without a shell; the Debian package goes through pkexec here.
  RunProgram run_program = update::run_program;
  // Starts the new program in place of this one; returns only on failure.
  std::function<core::Status(const std::filesystem::path&)> restart = restart_program;

  // Paces the check's log lines.
  const core::Clock* clock = &core::system_clock();

  // The running download's stop flag.
  shell::Locked<std::shared_ptr<std::atomic<bool>>> cancel;
};

// Defaults for a running program: version and public key from the manifest,
// downloads under the data directory, events and dialogs through the shell.
std::shared_ptr<Updater> make_updater(const manifest::AppContext& context, shell::State& state);

// Status: begin_* refuses (false) while a check, download or install runs.
bool begin_update_status(shell::State& state, shell::UpdateStatus status);
void set_update_status(shell::State& state, shell::UpdateStatus status);
// Sends the status to the window "about" only and refreshes the tray entries.
void publish_update_status(shell::State& state);

void update_tray_items(shell::State& state);

// The endpoint template with the server and the channel (percent-encoded).
std::string update_endpoint(std::string_view server, std::string_view channel);

// One check against the server, without status or dialog. Stores a found
// update in pending_update. none: no update; the error is a reason.
std::expected<std::optional<UpdateInfo>, std::string> build_updater(shell::State& state);

// The interactive check: status, result dialog. Errors: "managed", "busy" or a reason.
std::expected<std::optional<UpdateInfo>, std::string> update_check(shell::State& state,
                                                                   const std::optional<std::string>& parent);

// Installs the pending update; on success the program restarts and this
// does not return (with a stand-in restart it returns success). Errors: "busy", "no update" or a reason.
core::Status update_install(shell::State& state, bool dialogs);

// Stops a running download (the install then fails with "other").
void cancel_update_download(shell::State& state);

// The command bodies, queued on the blocking pool; done runs there.
using CheckDone = std::function<void(std::expected<std::optional<UpdateInfo>, std::string>)>;
void check_update(shell::State& state, std::string caller_label, CheckDone done);
void install_update(shell::State& state, std::function<void(core::Status)> done);
// The command check_update's answer: null or {"version":…,"notes":… or null}.
std::string update_info_json(const std::optional<UpdateInfo>& info);

// Fire-and-forget tasks for the dialogs and the tray.
void update_check_task(shell::State& state, std::optional<std::string> parent);
void update_install_task(shell::State& state);

// Acts on a dialog's answer: install, retry or nothing.
void on_update_dialog_answer(shell::State& state, const DialogAnswer& answer, DialogAction action, const std::string& ok_label,
                             const std::optional<std::string>& parent);

}  // namespace zelvane::update
