/*
 * Splits, joins and compares slash-separated paths, and finds or re-keys whole subtrees in maps
 * ordered by such paths. A subtree is read by seeking its first key and walking on while keys
 * share the folder's text, with is_same_or_under dropping neighbours such as "a.txt" beside "a".
 * Functions that alter a map collect the affected keys before the first change. The predicates
 * near the end compare one key across base, local and remote. State lives only in the arguments.
 */
#include "sync/local/paths.hpp"

#include <algorithm>
#include <cctype>

namespace zelvane::sync {

std::string_view last_component(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_path(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool is_same_or_under(std::string_view path, std::string_view folder) noexcept {
  if (path == folder) return true;
  if (folder.empty()) return false;
  // The size test guards the index, and the slash test stops a longer sibling from matching: for
  // folder "docs" and path "docs2/x", path[4] is '2'.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool within_any(std::string_view path, const PathSet& set) {
  if (set.empty()) return false;
  for (std::string_view at = path;;) {
    if (set.contains(at)) return true;
    const auto slash = at.rfind('/');
    if (slash == std::string_view::npos) return false;
    at = at.substr(0, slash);
  }
}

bool holds_any_below(const PathSet& set, std::string_view folder) {
  // The added slash makes the search skip the folder itself and siblings sorting before its
  // contents: with "a", "a.txt" and "a/b" in the set, "a/" lands on "a/b".
  const std::string below = std::string(folder) + '/';
  const auto it = set.lower_bound(below);
  return it != set.end() && it->starts_with(below);
}

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

std::filesystem::path local_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    const auto end = slash == std::string_view::npos ? rel.size() : slash;
    // Pieces are cut at slashes, so none starts with one; appending such a piece would replace the
    // root rather than extend it.
    if (end > start) out /= std::string(rel.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_portable_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control test below,
    // rejecting every non-ASCII name.
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(b)) != std::string_view::npos) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  // Device names are reserved whatever their case and extension.
  const std::string_view stem = name.substr(0, name.find('.'));
  const auto is_word = [](std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
    }
    return true;
  };
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL"}) {
    if (is_word(stem, reserved)) return false;
  }
  // The length of four limits this to one digit: "com1.txt" is refused, "COM10" passes.
  if (stem.size() == 4 && (is_word(stem.substr(0, 3), "COM") || is_word(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '0' && stem[3] <= '9') {
    return false;
  }
  return true;
}

void sort_by_depth(std::vector<std::pair<std::string, std::string>>& moves) {
  // A folder's path has fewer slashes than anything below it, so its move comes before theirs.
  std::stable_sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) {
    return std::count(a.second.begin(), a.second.end(), '/') < std::count(b.second.begin(), b.second.end(), '/');
  });
}

void move_local_subtree(LocalTree& tree, std::string_view old_key, std::string_view new_key,
                        std::string_view old_disk, std::string_view new_disk) {
  // All entries are taken out before any goes back. Moving "a" to "a/b" turns an existing "a/b"
  // into "a/b/b"; inserting at once would overwrite that entry before it was read.
  const std::vector<std::string> keys = keys_under(tree, old_key);
  std::vector<std::pair<std::string, LocalEntry>> moved;
  moved.reserve(keys.size());
  for (const auto& key : keys) {
    auto node = tree.extract(key);
    LocalEntry entry = std::move(node.mapped());
    // The disk path can differ from the key, so it is read with the old key and its prefix is
    // replaced separately; one that does not start with old_disk stays unchanged.
    std::string disk(entry.disk_path(key));
    if (disk.starts_with(old_disk)) disk = std::string(new_disk) + disk.substr(old_disk.size());
    std::string moved_key = std::string(new_key) + key.substr(old_key.size());
    entry.disk_spelling = disk_spelling_for(moved_key, std::move(disk));
    moved.emplace_back(std::move(moved_key), std::move(entry));
  }
  for (auto& [key, entry] : moved) tree.insert_or_assign(std::move(key), std::move(entry));
}

std::vector<std::pair<std::string, LocalEntry>> local_descendants(const LocalTree& tree, std::string_view folder) {
  std::vector<std::pair<std::string, LocalEntry>> out;
  // upper_bound leaves out the folder's own entry. An empty folder yields nothing, since
  // is_same_or_under then rejects each remaining key.
  for (auto it = tree.upper_bound(std::string(folder)); it != tree.end() && it->first.starts_with(folder); ++it) {
    if (is_same_or_under(it->first, folder)) out.emplace_back(it->first, it->second);
  }
  return out;
}

bool appeared_locally(const std::string& key, const BaseMap& base, const RemotePathMap& remote) {
  return !base.contains(key) && !remote.contains(key);
}

bool vanished_locally(const std::string& key, const Base& base, const LocalTree& local, const RemotePathMap& remote) {
  if (local.contains(key)) return false;
  const auto it = remote.find(key);
  // A different id means another node now holds the path, so this is not the base's item missing
  // locally. For files the digest must match too: a remote edit makes the answer false.
  if (it == remote.end() || it->second->id != base.id) return false;
  return base.dir || it->second->sha256 == base.sha;
}

bool appeared_locally(const std::string& key, OrderedLookup<BaseMap>& base, OrderedLookup<RemotePathMap>& remote) {
  // When base has the key, remote is not asked and its walk lags; it catches up at the next key
  // asked, provided keys ascend.
  return !base.contains(key) && !remote.contains(key);
}

bool vanished_locally(const std::string& key, const Base& base, OrderedLookup<LocalTree>& local,
                      OrderedLookup<RemotePathMap>& remote) {
  if (local.contains(key)) return false;
  const auto it = remote.find(key);
  if (it == remote.end() || it->second->id != base.id) return false;
  return base.dir || it->second->sha256 == base.sha;
}

bool gone_locally_still_remote(const std::string& key, const LocalTree& local, const RemotePathMap& remote) {
  return !local.contains(key) && remote.contains(key);
}

void forget_base_subtree(BaseMap& base, std::string_view key) {
  // keys_under returns copies, so erasing cannot disturb the walk that found them.
  for (const auto& k : keys_under(base, key)) base.erase(k);
}

}  // namespace zelvane::sync
