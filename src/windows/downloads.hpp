#pragma once
// Where a Tarsel or secure-browser window's downloads land: a clean name in
// the user's download folder (else the home folder), never over an existing
// file, and a notice however they end.
//
// Threading: the name functions are pure; the handlers run on the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/window.hpp"

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

inline constexpr std::string_view kDefaultDownloadName = "indirme";

// The name to start from: the proposed file name, else the URL path's last
// segment, else "indirme".
std::string download_base_name(std::string_view proposed_name, std::string_view url);

// Drops control characters, '"', '*', '/', ':', '<', '>', '?', '\' and '|',
// keeps at most 200 characters, trims white space and dots at both ends;
// "indirme" when nothing is left.
std::string clean_download_name(std::string_view name);

// dir/name, else dir/"stem (n).ext" for the first n in 1..999 where nothing
// exists, else dir/name (the download then fails rather than overwrite).
std::filesystem::path choose_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// The user's download folder; none when the desktop names none.
std::optional<std::filesystem::path> user_download_dir();
// Where downloads go: the user's download folder, else the home folder (where
// the web view would put them).
std::filesystem::path download_folder();

// Download handlers of a Tarsel window and a secure-browser window.
// The destination: a clean name in download_folder() at which neither a file
// nor WebKit's partial file exists, and that is no other download's partial
// file (webshell::DownloadFiles::taken); a taken one only when all 999 others
// are (the shell then fails the download and the file stays).
std::optional<std::string> on_download_request(const std::string& url, const std::string& proposed_name);
// How the download ended: downloaded, failed (whatever ended it early: a
// failure, the network process's end, the quit) or stopped for the disk's
// sake; what did not end whole is gone.
void on_download_finished(shell::State& state, const std::optional<std::string>& path, webshell::DownloadEnd end);
// A download was cancelled before it began (nobody asked for it, or the
// user's acts were spent): the user hears of it, with the file's clean name,
// at most once per 10 s (SpendLedger); the shell's bounded log line is beside.
void on_download_refused(shell::State& state, const std::string& url);

}  // namespace zelvane::windows
