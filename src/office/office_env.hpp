#pragma once
// What the office documents need of the rest of the program, as one record
// of seams: the program fills it from State and the window shell, tests from
// stand-ins (a fake server session, a dialog that answers at once).
//
// Threading: every function may be called from any thread; the ones that
// reach windows or dialogs hand their work to the main thread themselves and
// answer through their callback (on the main thread). links is guarded by its
// own lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/i18n.hpp"
#include "net/tarsel.hpp"
#include "office/links.hpp"
#include "shell/locked.hpp"

namespace zelvane::office {

struct SaveDialogRequest {
  // The folder to start in; none: the user's Downloads folder when the
  // desktop names one (the dialog looks it up on the main thread).
  std::optional<std::filesystem::path> folder;
  bool downloads = true;  // false: no starting folder at all
  std::string name;       // proposed file name
};

// A chosen path, none when cancelled, or "channel closed".
using SaveAnswer = core::Result<std::optional<std::string>>;

struct OfficeEnv {
  core::Lang lang = core::Lang::En;
  bool file_open_disabled = false;
  // The running session's access, copied; none when signed out.
  std::function<std::optional<net::TarselSession>()> session;
  // The folder chosen with set_office_folder, if any.
  std::function<std::optional<std::string>()> folder_id;
  // A system notice with the tag "file".
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void()> show_main_window;
  std::function<void(const std::string& route)> navigate_main;
  // The address the main window shows; none without a main window.
  std::function<std::optional<std::string>()> main_window_url;
  // Documents parked until a session starts (appended in order).
  std::function<void(std::vector<std::string> paths)> park;
  // Runs long work (network, disk) off the main thread; false when it cannot.
  std::function<bool(std::function<void()>)> run_blocking;
  // The multiple-selection file dialog; answers the chosen local paths
  // (empty when cancelled). False: another file dialog is open, none is
  // shown and the answer comes empty.
  std::function<bool(std::function<void(std::vector<std::string>)>)> open_dialog;
  // The save dialog with overwrite confirmation.
  std::function<void(SaveDialogRequest, std::function<void(SaveAnswer)>)> save_dialog;
  shell::Locked<OfficeLinks>* links = nullptr;
  std::filesystem::path links_file;
};

}  // namespace zelvane::office
