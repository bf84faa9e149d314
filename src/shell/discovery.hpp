#pragma once
// Start-up read of the share panel's side file, which core does not own. It
// ends with a usable value and never logs.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/managed.hpp"

namespace zelvane::shell {

// "share-panel.json": {"x": number, "y": number}; none when missing or invalid.
struct PanelPos {
  double x = 0;
  double y = 0;
};
std::optional<PanelPos> read_panel_pos(const std::filesystem::path& file);

}  // namespace zelvane::shell
