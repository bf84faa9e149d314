#pragma once
// The table of which local file belongs to which Vaulto document, and its
// file "office-links.json": {"items":[[node id, local path], ...]}, the most
// recent pair first.
//
// Threading: the functions touch only what they are given; callers hold the
// lock of the table they pass across remember and save, so two writers never
// write the file at the same time.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zelvane::office {

// (node id, local path) pairs, front first.
using OfficeLinks = std::deque<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxOfficeLinks = 500;
inline constexpr std::string_view kOfficeLinksFile = "office-links.json";

// The file's record.
struct Links {
  std::vector<std::vector<std::string>> items;
};
inline auto json_fields(core::json::For<Links>) {
  using namespace core::json;
  return std::tuple{required("items", &Links::items)};
}

// Drops earlier pairs of the node, puts (node, path as UTF-8 text) in front
// and keeps at most kMaxOfficeLinks.
void remember_office_link(OfficeLinks& links, std::string_view node_id, const std::filesystem::path& local);

// The compact file text.
std::string office_links_json(const OfficeLinks& links);

// Writes the file; a failure leaves the old file and is not reported (the
// table in memory stays right, and the next write tries again).
void save_office_links(const OfficeLinks& links, const std::filesystem::path& file);

// The table of the file as stored (order, duplicates and length kept); empty
// when the file is missing, not a regular file, too large, not UTF-8 or not
// exactly of the shape above.
OfficeLinks load_office_links(const std::filesystem::path& file);

// The local path last linked to the node, if any.
std::optional<std::string> linked_path(const OfficeLinks& links, std::string_view node_id);

}  // namespace zelvane::office
