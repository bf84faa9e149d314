/*
 * Groups new files by size without reading them, hashes a size's files on the first look-up for
 * it, and answers later ones from the stored digests.
 */
#include "sync/engine/new_files_by_content.hpp"

namespace zelvane::sync {

NewFilesByContent::NewFilesByContent(const Listed& listed, StillNew still_new)
    : listed_(listed), still_new_(std::move(still_new)) {
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    // Files of 5 bytes at 0 and 2 with a folder at 1 give size 5 the list {0, 2}.
    if (!listed_[i].second.dir) unread_[listed_[i].second.size].push_back(i);
  }
}

std::expected<std::vector<std::size_t>, SyncError> NewFilesByContent::places(const SafeRoot& root, HashCache& hashes,
                                                                             std::uint64_t size, const HexDigest& sha) {
  if (const auto unread = unread_.find(size); unread != unread_.end()) {
    for (const std::size_t i : unread->second) {
      const auto& [key, l] = listed_[i];
      if (!still_new_(key)) continue;
      auto read = file_hash(root, l.disk_path(key), hashes);
      if (!read) return std::unexpected(read.error());
      by_content_[{size, read->sha}].push_back(i);
      // Must follow the push above, as the move may empty the digest.
      hashed_.insert_or_assign(i, std::move(*read));
    }
    // Places skipped above are dropped too, and not asked about again.
    unread_.erase(unread);
  }
  const auto found = by_content_.find(std::pair{size, sha.text()});
  if (found == by_content_.end()) return std::vector<std::size_t>{};
  return found->second;
}

}  // namespace zelvane::sync
