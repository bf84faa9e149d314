#include "sync/local/content_proof.hpp"

#include <algorithm>
#include <limits>

namespace zelvane::sync {

bool ProvenFiles::holds(const LocalEntry& local, const HexDigest& sha) const {
  if (local.dir || local.change_stamp == 0) return false;
  const auto it = held_.find(ItemKey{local.ino, local.change_stamp});
  return it != held_.end() && it->second.size == local.size && it->second.mtime == local.mtime && it->second.sha == sha;
}

void ProvenFiles::learn(const LocalTree& local, const HashCache& read) {
  std::unordered_map<ItemKey, Held, ItemKeyHash> next;
  for (const auto& [_, h] : read) {
    if (h.seen.settled && h.change_stamp != 0) {
      next.insert_or_assign(ItemKey{h.seen.ino, h.change_stamp}, Held{h.seen.size, h.seen.mtime, HexDigest(h.sha)});
    }
  }
  if (!held_.empty()) {
    for (const auto& [_, l] : local) {
      if (l.dir || l.change_stamp == 0) continue;
      if (auto it = held_.find(ItemKey{l.ino, l.change_stamp}); it != held_.end()) next.insert(std::move(*it));
    }
  }
  held_ = std::move(next);
}

bool StatProof::proves(const LocalEntry& local, const Base& base, ProofFor use) const {
  if (local.dir || base.dir || !same_stat(local, base)) return false;
  if (is_same_item(local, base)) return true;
  // Only the change test: what replaces or removes a file keeps its own
  // look, just before the act.
  if (use == ProofFor::Comparing && proven_ != nullptr && proven_->holds(local, base.sha)) return true;
  if (use == ProofFor::Replacing && whole_seconds(local.mtime)) return false;
  if (!shared_) {
    // An unsettled base stands for its kept time or the one above it (which
    // of them the time does not tell): two bases share when their times lie
    // at most that apart, and a file when it has one a base stands for.
    std::vector<SizeTime> all;
    all.reserve(entries_->size());
    for (const auto& [_, b] : *entries_) {
      if (!b.dir) all.push_back(SizeTime{b.size, b.mtime});
    }
    std::sort(all.begin(), all.end());
    shared_.emplace();
    for (std::size_t i = 1; i < all.size(); ++i) {
      // Sorted: the later time less the earlier, unsigned so that no range overflows.
      const auto apart = static_cast<std::uint64_t>(all[i].mtime) - static_cast<std::uint64_t>(all[i - 1].mtime);
      if (all[i].size == all[i - 1].size && apart <= kUnsettledMark) {
        shared_->push_back(all[i - 1]);
        shared_->push_back(all[i]);
      }
    }
    OrderedLookup bases(*entries_);
    for (const auto& [key, l] : *local_) {
      if (l.dir) continue;
      const std::int64_t below =
          l.mtime == std::numeric_limits<std::int64_t>::min() ? l.mtime : l.mtime - kUnsettledMark;
      for (const std::int64_t stood_for : {l.mtime, below}) {
        const SizeTime st{l.size, stood_for};
        if (std::binary_search(all.begin(), all.end(), st) && !bases.contains(key)) shared_->push_back(st);
      }
    }
    std::sort(shared_->begin(), shared_->end());
  }
  return !std::binary_search(shared_->begin(), shared_->end(), SizeTime{base.size, base.mtime});
}

std::expected<bool, SyncError> content_changed(const SafeRoot& root, std::string_view key, const LocalEntry& local,
                                               const Base& base, HashCache& cache, const StatProof& proof,
                                               ProofFor use) {
  if (local.dir != base.dir) return true;
  if (local.dir) return false;
  if (proof.proves(local, base, use)) return false;
  auto sha = file_sha256(root, local.disk_path(key), cache);
  if (!sha) return std::unexpected(sha.error());
  return *sha != base.sha;
}

}  // namespace zelvane::sync
