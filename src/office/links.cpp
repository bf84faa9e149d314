/*
 * Keeps the node and local path pairs newest first and turns them into JSON text and back.
 * Remembering a link changes memory only, so the caller saves afterwards; loading yields either
 * the whole stored table or an empty one.
 */
#include "office/links.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

namespace zelvane::office {

void remember_office_link(OfficeLinks& links, std::string_view node_id, const std::filesystem::path& local) {
  // Removing the node's old pair first keeps its newest path the only one. With 500 pairs stored,
  // relinking a known node evicts nothing, while a new node makes 501 and drops the last.
  std::erase_if(links, [&](const auto& pair) { return pair.first == node_id; });
  links.emplace_front(std::string(node_id), core::utf8_replace_invalid(local.native()));
  while (links.size() > kMaxOfficeLinks) links.pop_back();
}

std::string office_links_json(const OfficeLinks& links) {
  core::json::Value items = core::json::Value::array();
  for (const auto& [id, path] : links) items.push_back(core::json::Value::array({id, path}));
  core::json::Value root = core::json::Value::object();
  root["items"] = std::move(items);
  return core::json::dump_compact(root);
}

void save_office_links(const OfficeLinks& links, const std::filesystem::path& file) {
  (void)core::write_file_if_changed(file, office_links_json(links), false);
}

OfficeLinks load_office_links(const std::filesystem::path& file) {
  auto bytes = core::read_regular_file(file, core::kMaxSettingsFileBytes);
  if (!bytes || !core::is_valid_utf8(*bytes)) return {};
  auto record = core::json::read<Links>(*bytes);
  if (!record) return {};
  OfficeLinks out;
  for (auto& item : record->items) {
    // One item that is not a pair discards the pairs already read as well.
    if (item.size() != 2) return {};
    out.emplace_back(std::move(item[0]), std::move(item[1]));
  }
  return out;
}

std::optional<std::string> linked_path(const OfficeLinks& links, std::string_view node_id) {
  for (const auto& [id, path] : links) {
    if (id == node_id) return path;
  }
  return std::nullopt;
}

}  // namespace zelvane::office
