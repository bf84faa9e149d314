#include "shell/discovery.hpp"

#include <glib.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace zelvane::shell {


std::deque<std::pair<std::string, std::string>> read_office_links(const std::filesystem::path& file) {
  std::deque<std::pair<std::string, std::string>> out;
  auto bytes = core::read_file(file);
  if (!bytes) return out;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return out;
  auto items = value->find("items");
  if (items == value->end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return {};
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
}

std::optional<PanelPos> read_panel_pos(const std::filesystem::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto x = value->find("x");
  auto y = value->find("y");
  if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return PanelPos{x->get<double>(), y->get<double>()};
}

}  // namespace zelvane::shell
