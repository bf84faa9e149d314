/*
 * Reads the saved panel position as untrusted JSON, giving none unless the text parses to an
 * object.
 */
#include "shell/discovery.hpp"

#include <glib.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace zelvane::shell {

std::optional<PanelPos> read_panel_pos(const std::filesystem::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto x = value->find("x");
  auto y = value->find("y");
  // Both coordinates must be numbers; {"x": 10} alone gives none, never a half-filled position.
  if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return PanelPos{x->get<double>(), y->get<double>()};
}

}  // namespace zelvane::shell
