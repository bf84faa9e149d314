/*
 * Builds a desktop entry from the registered schemes, writes it, and asks GIO to make it the
 * default handler. Two scheme lists take part: the configured one filters the process's own start
 * arguments, while the one register_scheme grows feeds both the entry's text and the check on a
 * second start's arguments. So listen and register_scheme must come before handle_cli, or the link
 * is dropped; start_urls needs neither.
 */
#include "webshell/deep_link_facility.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/autostart.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace zelvane::webshell {

std::string desktop_entry_text(std::string_view exec_program, const std::vector<std::string>& schemes) {
  std::string mime;
  // Each scheme brings its own closing semicolon, the list form of desktop entries: "a" and "b"
  // give "x-scheme-handler/a;x-scheme-handler/b;", and no schemes leave MimeType empty.
  for (const auto& s : schemes) mime += fmt::format("x-scheme-handler/{};", s);
  // exec_line escapes '%', so the field code goes after it.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zelvane Tarsel\n"
      "Comment=Tarsel desktop client\n"
      "Exec={} %u\n"
      "Icon=com.zelvane.tarsel\n"
      "Terminal=false\n"
      "Categories=Network;Office;\n"
      "StartupWMClass={}\n"
      "MimeType={}\n",
      core::exec_line(std::filesystem::path(std::string(exec_program)), {}), kWindowClass, mime);
}

core::Result<std::filesystem::path> user_applications_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::filesystem::path(d) / "applications";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share/applications";
  return core::fail("no home directory");
}

DeepLinkFacility::DeepLinkFacility(std::vector<std::string> configured, std::vector<std::string> start_args,
                                   std::filesystem::path applications_dir, std::filesystem::path program)
    : configured_(std::move(configured)),
      start_args_(std::move(start_args)),
      applications_dir_(std::move(applications_dir)),
      program_(std::move(program)) {}

core::Status DeepLinkFacility::register_scheme(std::string_view scheme) {
  // A scheme given twice is listed once, yet the entry is written again. It stays listed when a
  // later step fails, so the next call writes it too.
  if (std::find(registered_.begin(), registered_.end(), scheme) == registered_.end()) {
    registered_.emplace_back(scheme);
  }
  const auto path = entry_path();
  // The text replaces the whole entry, so it is made from every scheme registered so far; the file
  // must be in place before GIO loads it below.
  if (auto st = core::write_atomic(path, desktop_entry_text(program_.string(), registered_), false); !st) return st;
  if (scheme == "mailto") return {};
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) return core::fail(fmt::format("desktop entry {} is not usable", path.string()));
  GError* error = nullptr;
  const std::string type = fmt::format("x-scheme-handler/{}", scheme);
  const gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  g_object_unref(info);
  if (!ok) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string text = error ? error->message : "cannot set the default handler";
    if (error) g_error_free(error);
    return core::fail(std::move(text));
  }
  return {};
}

bool DeepLinkFacility::is_link(std::string_view arg, const std::vector<std::string>& schemes) const {
  auto url = core::parse_url(arg);
  if (!url) return false;
  return std::find(schemes.begin(), schemes.end(), url->scheme) != schemes.end();
}

core::Result<std::vector<std::string>> DeepLinkFacility::start_urls() const {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < start_args_.size(); ++i) {
    if (is_link(start_args_[i], configured_)) out.push_back(start_args_[i]);
  }
  return out;
}

void DeepLinkFacility::handle_cli(const std::vector<std::string>& args) {
  if (args.size() != 2 || !listener_ || !is_link(args[1], registered_)) return;
  core::json::Value payload = core::json::Value::array();
  payload.push_back(args[1]);
  listener_(core::json::dump_compact(payload));
}

}  // namespace zelvane::webshell
