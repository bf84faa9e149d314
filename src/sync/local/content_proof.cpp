#include "sync/local/content_proof.hpp"

namespace zelvane::sync {

bool StatProof::proves(const LocalEntry& local, const Base& base, ProofFor use) const {
  if (local.dir || base.dir || !same_stat(local, base)) return false;
  if (is_same_item(local, base)) return true;
  if (use == ProofFor::Replacing && whole_seconds(local.mtime)) return false;
  if (!shared_) {
    std::unordered_set<SizeTime, SizeTimeHash> once;
    shared_.emplace();
    for (const auto& [_, b] : *entries_) {
      if (b.dir) continue;
      // Which base is unsettled the time does not tell; taking each as
      // possibly so costs a pair only where two times lie the mark apart.
      for (const SizeTime st : {SizeTime{b.size, b.mtime}, SizeTime{b.size, b.mtime + kUnsettledMark}}) {
        if (!once.insert(st).second) shared_->insert(st);
      }
    }
    OrderedLookup bases(*entries_);
    for (const auto& [key, l] : *local_) {
      if (l.dir) continue;
      const SizeTime st{l.size, l.mtime};
      if (once.contains(st) && !bases.contains(key)) shared_->insert(st);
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
