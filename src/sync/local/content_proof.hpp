#pragma once
// Whether a file's size and time, as the walk saw them, prove that it holds
// what its base recorded, or the digest the base keeps must decide. One rule
// for every step that asks: the moves' look for the item that is a base,
// the change test of reconciliation, and every step that replaces or removes
// a local file (downloads, deletions, a folder's trash).
//
// Size and time prove the content only where they tell this file from a
// later write of itself and from every other synced one:
// - a base keeps a time only once it has settled: the clock had passed it by
//   more than the file system's step (a tick of the coarse clock; 2 s where
//   times come in whole seconds, as exFAT and FAT keep them) when the content
//   was read (observed_identity). Else the base keeps it less kUnsettledMark,
//   no stat matches, and the content is read until a later round records it
//   settled. A write after that moves the time, so only files written within
//   a step of their record are read, never every file each round;
// - where the identity lasts and is the base's, the item is the base's own,
//   and its size and time tell whether it was written since;
// - where the identity tells nothing (overlay, FUSE, network and FAT-like
//   file systems, or a base kept before identities were), only while no
//   other file has the same size and time (an unsettled base's counts as
//   the time it saw), synced (also one whose base a move of the round
//   replaced) or new at a place without a base: two such files, swapped or
//   one renamed over the other, look unchanged;
// - before a file is replaced or removed, or taken for a base found away from
//   its place, a time of whole seconds proves nothing either: exFAT and FAT
//   keep 2-second steps, in which a file written later can take another's
//   size and time. The change test of every round needs only the first
//   rule there.
// - where the identity tells nothing, a digest a round read of the file
//   holds while the file shows the change stamp it had then, in the same
//   mount and boot (ProvenFiles): a rename, a write or a time set back moves
//   it, so a swap never passes.
// Anything else is proven by the digest.
//
// The last look, just before the file is replaced or removed, is a stat
// compared with what the walk saw. It proves the file still holds what was
// proven only where a write or another file would show in it: where size
// and time proved the content in the first place, or where the identity
// lasts (a file put in its place has another) and the time is finer than
// whole seconds (a write moves it past the digest's read, which waits out
// the clock's tick). Elsewhere a save of the same size within one time step
// leaves the stat as it was: the file is moved aside and its digest read
// there before anything goes on (last_look.hpp).
//
// Threading: owned by one round.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/local/paths.hpp"
#include "sync/local/scan.hpp"

namespace zelvane::sync {

// Whether a time comes in whole seconds, as from a file system that keeps
// no finer one (a file written by the kernel carries nanoseconds elsewhere).
inline bool whole_seconds(std::int64_t mtime_ns) { return mtime_ns % 1000000000 == 0; }

enum class ProofFor {
  Comparing,  // is the file at its base's place as the base knew it
  Replacing,  // may the file be replaced or removed, or taken for a base moved
};

// What a round reads, where stat cannot tell two files of one size and time
// apart (an overlay or a copy that kept its times, exFAT's whole seconds): a
// digest a round read, kept with the file's inode and change stamp
// (change_stamp in scan.hpp), so that a later round reads a file only where
// something changed it. Folder times would not do: exFAT through FUSE keeps
// a folder's time on a rename in, out or within it.
//
// Kept in memory for the pair loop's life and, where given a file, in that
// file beside the pair's state (never in the state itself, which the version
// before must go on reading), so that the first round after a start reads
// nothing either. The stamp holds only for one mount and one boot: inode
// numbers on these file systems are given afresh by each mount, and a mount
// id or a change time means nothing after a reboot. So the file keeps only
// digests whose stamp names a mount by an id the kernel never gives twice
// before a reboot, under the boot's id; a file of another boot, or one that
// does not read exactly as written, is dropped whole, and the files it
// would have proven are read. A digest of a mount since gone never matches
// a stamp of the walk again and goes with the next round.
//
// Threading: owned by one pair loop, used by one round at a time.
class ProvenFiles {
 public:
  // In memory only.
  ProvenFiles() = default;
  // Also kept in `file`: takes what it holds when written in the boot
  // `boot` names (this one's id by default; empty: none is taken or kept).
  explicit ProvenFiles(std::filesystem::path file, std::string boot = current_boot_id());

  // Whether the file, as the walk saw it, holds `sha` by what a round read.
  bool holds(const LocalEntry& local, const HexDigest& sha) const;
  // After a round: what it read, settled and stamped, and of what earlier
  // rounds read, only what the walk still saw. Writes the file when that
  // changed what is kept; a failed write leaves the earlier file, whose
  // digests are as true as when written.
  void learn(const LocalTree& local, const HashCache& read);
  std::size_t size() const { return held_.size(); }

  // /proc/sys/kernel/random/boot_id, or empty when it cannot be read.
  static std::string current_boot_id();
  // Where a pair keeps its digests: beside its state file.
  static std::filesystem::path file_beside(const std::filesystem::path& state_path);
  // The file holds at most this many digests (a walk sees no more files);
  // one that holds more is not read.
  static constexpr std::size_t kMaxKept = kMaxLocalEntries;

 private:
  struct Held {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    HexDigest sha;
    std::uint64_t mount = 0;  // HashedFile::mount; 0: not kept in the file
    bool operator==(const Held&) const = default;
  };
  struct Kept {
    ItemKey key;  // inode and change stamp
    Held held;
  };
  static bool by_key(const Kept& a, const Kept& b) {
    return a.key.ino != b.key.ino ? a.key.ino < b.key.ino : a.key.birth < b.key.birth;
  }
  const Held* find(const ItemKey& key) const;
  void load();
  void save() const;

  // Sorted by key, each key once. One block rather than a node per digest:
  // a start takes 100,000s of them at once, and a round only looks them up.
  std::vector<Kept> held_;
  std::filesystem::path file_;
  std::string boot_;
};

class StatProof {
 public:
  // Bases a step of the round replaced (a move rekeyed another over them),
  // by the key they had.
  using ReplacedBases = std::vector<std::pair<std::string, Base>>;

  // Reads the bases and the walk only when a file without a lasting
  // identity first asks; both must outlive the proof, and `proven` and
  // `replaced` too when given.
  StatProof(const BaseMap& entries, const LocalTree& local, const ProvenFiles* proven = nullptr,
            const ReplacedBases* replaced = nullptr)
      : entries_(&entries), local_(&local), proven_(proven), replaced_(replaced) {}

  bool proves(const LocalEntry& local, const Base& base, ProofFor use = ProofFor::Comparing) const;
  // Keeps the file bases' sizes and times as they are now, before a step
  // records some of them anew from what a stopped round left (its state
  // lost): a file renamed over another keeps its size and time, and only
  // the base it had then tells that another shared them.
  void keep_bases_now();
  // Whether a stat as the walk saw it, just before the file is replaced or
  // removed, proves it still holds the base's content (see above).
  bool lasts_to_the_act(const LocalEntry& local, const Base& base) const {
    return proves(local, base, ProofFor::Replacing) || (key_of(local).known() && !whole_seconds(local.mtime));
  }

 private:
  struct SizeTime {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    auto operator<=>(const SizeTime&) const = default;
  };
  const BaseMap* entries_;
  const LocalTree* local_;
  // keep_bases_now's sizes and times, by base key.
  std::vector<std::pair<std::string, SizeTime>> kept_;
  const ProvenFiles* proven_;
  // A base a move replaced before the first ask still shares its size and
  // time: the file that held them may stand elsewhere now, as after a
  // rotation here while the server moved another node onto its place.
  const ReplacedBases* replaced_;
  // The sizes and times of file bases that another base shares, or a file
  // at a place without a base; sorted.
  mutable std::optional<std::vector<SizeTime>> shared_;
};

// Whether the local item differs from its base: a folder never does by
// itself; a file as its size and time prove, else as its content does.
std::expected<bool, SyncError> content_changed(const SafeRoot& root, std::string_view key, const LocalEntry& local,
                                               const Base& base, HashCache& cache, const StatProof& proof,
                                               ProofFor use);

}  // namespace zelvane::sync
