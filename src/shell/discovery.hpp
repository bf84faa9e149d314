#pragma once
// Start-up reads of the two side files that core does not own. Each ends with
// a usable value and never logs.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/managed.hpp"

namespace zelvane::shell {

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
