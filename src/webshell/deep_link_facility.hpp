#pragma once
// The deep-link facility: registers the program as the handler of its URL
// schemes through a desktop entry in the user's applications directory, knows
// the links the program was started with, and raises "deep-link://new-url"
// (payload: a JSON array of URL texts) for a link a second start hands over.
//
// Threading: main thread only.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zelvane::webshell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kDesktopFileName = "com.zelvane.tarsel.desktop";
// The program's name, which GTK makes the windows' class (WM_CLASS, and a
// Wayland surface's app id): the entry's StartupWMClass, so a dock matches
// the windows to their launcher.
inline constexpr const char* kWindowClass = "zelvane-tarsel";

// The desktop entry: the program started with one URL ("%u"), declaring the
// schemes as x-scheme-handler MIME types. packaging/ holds the same entry for
// an installed program.
std::string desktop_entry_text(std::string_view exec_program, const std::vector<std::string>& schemes);

class DeepLinkFacility {
 public:
  using Listener = std::function<void(const std::string& payload)>;

  // configured: the manifest's schemes; start_args: the process's arguments
  // (program path first); applications_dir: where the entry is written.
  DeepLinkFacility(std::vector<std::string> configured, std::vector<std::string> start_args,
                   std::filesystem::path applications_dir, std::filesystem::path program);

  // Adds the scheme to the entry and rewrites it; our own scheme also becomes
  // the desktop's default handler (mailto is offered, not taken over).
  core::Status register_scheme(std::string_view scheme);
  const std::vector<std::string>& registered() const { return registered_; }

  void listen(Listener listener) { listener_ = std::move(listener); }

  // The arguments after the program path that are URLs of a configured scheme.
  core::Result<std::vector<std::string>> start_urls() const;

  // A second start's arguments: with exactly one argument after the program
  // path that is a URL of a registered scheme, the listener gets it.
  void handle_cli(const std::vector<std::string>& args);

  std::filesystem::path entry_path() const { return applications_dir_ / kDesktopFileName; }

 private:
  bool is_link(std::string_view arg, const std::vector<std::string>& schemes) const;

  std::vector<std::string> configured_;
  std::vector<std::string> start_args_;
  std::filesystem::path applications_dir_;
  std::filesystem::path program_;
  std::vector<std::string> registered_;
  Listener listener_;
};

// $XDG_DATA_HOME/applications when that is absolute, else ~/.local/share/applications.
core::Result<std::filesystem::path> user_applications_dir();

}  // namespace zelvane::webshell
