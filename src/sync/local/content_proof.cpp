#include "sync/local/content_proof.hpp"

namespace zelvane::sync {

bool StatProof::proves(const LocalEntry& local, const Base& base, ProofFor use) const {
  if (local.dir || base.dir || !same_stat(local, base)) return false;
  if (is_same_item(local, base)) return true;
  if (use == ProofFor::Replacing && whole_seconds(local.mtime)) return false;
  if (!shared_) {
    // An unsettled base stands for its kept time and the one above it
    // (which of them the time does not tell): two bases share when those
    // meet, and a file when it has either.
    std::unordered_set<SizeTime, SizeTimeHash> once;
    shared_.emplace();
    for (const auto& [_, b] : *entries_) {
      if (b.dir) continue;
      const SizeTime st{b.size, b.mtime};
      for (const std::int64_t near : {b.mtime - kUnsettledMark, b.mtime, b.mtime + kUnsettledMark}) {
        if (!once.contains(SizeTime{b.size, near})) continue;
        shared_->insert(SizeTime{b.size, near});
        shared_->insert(st);
      }
      once.insert(st);
    }
    OrderedLookup bases(*entries_);
    for (const auto& [key, l] : *local_) {
      if (l.dir) continue;
      for (const std::int64_t stood_for : {l.mtime, l.mtime - kUnsettledMark}) {
        const SizeTime st{l.size, stood_for};
        if (once.contains(st) && !bases.contains(key)) shared_->insert(st);
      }
    }
  }
  return !shared_->contains(SizeTime{base.size, base.mtime});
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
