#pragma once
// Start-up discovery of what core does not already read: the proxy
// auto-config location and the two side files. Every step ends with a usable
// value and never logs.
//
// Threading: runs during set-up on the main thread; gsettings_get starts and
// waits for an outside program.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/managed.hpp"

namespace zelvane::shell {

// The WPAD protocol's well-known DNS location.
inline constexpr std::string_view kWpadLocation = "http://wpad/wpad.dat";

// Trimmed text: a http, https or file URL is kept; an absolute path becomes a
// file URL; anything else is none.
std::optional<std::string> parse_pac_location(std::string_view text);

// Runs "gsettings get org.gnome.system.proxy <key>"; the output trimmed of
// white space and quotes, or none when the program cannot run or fails.
std::optional<std::string> gsettings_get(std::string_view key);

struct PacSources {
  std::function<std::optional<std::string>(std::string_view key)> gsettings = gsettings_get;
  std::optional<std::string> xdg_config_home;  // as set (even empty)
  std::optional<std::string> home;

  static PacSources from_process();
};

// The managed proxy rules out auto-config; a managed pac_url decides alone;
// then GNOME's mode "auto"; then KDE's kioslaverc.
std::optional<std::string> find_pac_location(const core::Managed& managed, const PacSources& sources);

// The KDE rule alone, given the text of kioslaverc.
std::optional<std::string> kde_pac_candidate(std::string_view kioslaverc);

// "office-links.json": {"items": [[local path, node id], ...]}; empty when
// missing or invalid.
std::deque<std::pair<std::string, std::string>> read_office_links(const std::filesystem::path& file);

// "share-panel.json": {"x": number, "y": number}; none when missing or invalid.
struct PanelPos {
  double x = 0;
  double y = 0;
};
std::optional<PanelPos> read_panel_pos(const std::filesystem::path& file);

}  // namespace zelvane::shell
