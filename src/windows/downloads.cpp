/*
 * Turns the name proposed for a download, or its address, into a path in the user's download or
 * home folder, and tells the user how the download ended. A request takes three steps in order:
 * download_base_name picks a raw name, clean_download_name makes it fit for a file, and
 * choose_download_path numbers it when it is taken. The handlers for the end and for a refusal
 * send a system notice; a refusal has no path, so its name is worked out from the address by the
 * first two steps.
 */
#include "windows/downloads.hpp"

#include <glib.h>


#include "core/text.hpp"
#include "core/i18n.hpp"
#include "shell/state.hpp"
#include "live/live_api.hpp"
#include "webshell/download_room.hpp"
#include "windows/windows_subsystem.hpp"

namespace zelvane::windows {

namespace {

constexpr std::size_t kMaxNameChars = 200;
constexpr int kMaxDuplicates = 999;

std::string valid_utf8(std::string_view text) { return core::utf8_replace_invalid(text); }

// Covers the control characters (C0, DEL and C1) and the punctuation Windows reserves in file
// names; a slash left in would split the name into folders.
bool removed(gunichar c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string download_base_name(std::string_view proposed_name, std::string_view url) {
  // Only the part after the last slash counts, so a proposal of "docs/" comes out empty and the
  // address is used instead.
  if (std::string name = valid_utf8(file_name_of(proposed_name)); !name.empty()) return name;
  std::string_view path = url;
  // Cut before a slash is looked for: "/get?f=a/b" has to give "get", not "b".
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
    path.remove_prefix(scheme_end + 3);
    // An address with no path leaves nothing here, so the default name is used and not the host.
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  if (std::string last = file_name_of(path); !last.empty()) return last;
  return std::string(kDefaultDownloadName);
}

std::string clean_download_name(std::string_view name_in) {
  const std::string name = valid_utf8(name_in);
  std::string out;
  std::size_t copied = 0;
  // The limit counts characters kept, not bytes and not the ones dropped. Stepping by character
  // needs the valid UTF-8 made above.
  for (const char* p = name.c_str(); *p && copied < kMaxNameChars; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (removed(c)) continue;
    out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    ++copied;
  }
  // Both are byte offsets that move by whole characters, so the cut never splits one. For ".."
  // begin reaches end, and the default name is returned.
  std::size_t begin = 0;
  std::size_t end = out.size();
  auto trim_with = [&](auto&& drop) {
    while (begin < end) {
      const char* p = out.c_str() + begin;
      if (!drop(g_utf8_get_char(p))) break;
      begin += static_cast<std::size_t>(g_utf8_next_char(p) - p);
    }
    while (begin < end) {
      const char* last = g_utf8_find_prev_char(out.c_str() + begin, out.c_str() + end);
      if (!last || !drop(g_utf8_get_char(last))) break;
      end = static_cast<std::size_t>(last - out.c_str());
    }
  };
  // White space and dots together: trimming them one after the other would
  // leave " " from " . ".
  trim_with([](gunichar c) { return c == '.' || g_unichar_isspace(c) != FALSE; });
  out = out.substr(begin, end - begin);
  return out.empty() ? std::string(kDefaultDownloadName) : out;
}

std::filesystem::path choose_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& exists) {
  const auto first = dir / name;
  if (!exists(first)) return first;
  // Only the last dot starts the extension: a taken "a.tar.gz" becomes "a.tar (1).gz". A name
  // without a dot gets the number at its end.
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1; n <= kMaxDuplicates; ++n) {
    auto candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!exists(candidate)) return candidate;
  }
  return first;
}

std::optional<std::filesystem::path> user_download_dir() {
  // GLib owns this string and gives null where no such folder is set; the path below is a copy.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::filesystem::path download_folder() {
  if (auto dir = user_download_dir()) return *dir;
  return std::filesystem::path(g_get_home_dir());
}

std::optional<std::string> on_download_request(const std::string& url, const std::string& proposed_name) {
  const std::string name = clean_download_name(download_base_name(proposed_name, url));
  // WebKit writes beside the destination until the end: a name is free only
  // when that file's is too, and when it is no other download's partial file.
  const auto path = choose_download_path(download_folder(), name, webshell::DownloadFiles::taken);
  return path.string();
}

void on_download_finished(shell::State& state, const std::optional<std::string>& path, webshell::DownloadEnd end) {
  const std::string name = path ? valid_utf8(file_name_of(*path)) : std::string();
  const char* title = end == webshell::DownloadEnd::Done     ? "downloaded"
                      : end == webshell::DownloadEnd::NoSpace ? "download_no_space"
                                                              : "download_failed";
  state.live().notify_system("download", std::string(core::translate(state.lang, title)), name);
}

void on_download_refused(shell::State& state, const std::string& url) {
  // Asked first, so a refusal the ledger does not want told costs no notice.
  if (!windows_of(state).ledger().tell_refused_download()) return;
  state.live().notify_system("download", std::string(core::translate(state.lang, "download_refused")),
                             clean_download_name(download_base_name("", url)));
}

}  // namespace zelvane::windows
