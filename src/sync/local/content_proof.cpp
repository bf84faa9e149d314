#include "sync/local/content_proof.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/files.hpp"
#include "sync/pair/hex_digest.hpp"

namespace zelvane::sync {

namespace {

// The file: a line "zt-proven 1 <boot id>", then one line per digest, every
// field fixed-width lower-case hex: mount, inode, change stamp, size, time
// (two's complement), SHA-256. Fixed widths let the reader take nothing but
// exactly what was written.
constexpr std::string_view kMagic = "zt-proven 1 ";
constexpr std::size_t kBootIdChars = 36;
constexpr std::size_t kNumberChars = 16;
constexpr std::size_t kShaChars = 64;
constexpr std::size_t kLineChars = 5 * (kNumberChars + 1) + kShaChars + 1;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_boot_id(std::string_view id) {
  return id.size() == kBootIdChars &&
         std::ranges::all_of(id, [](char c) { return c == '-' || lower_hex(c); });
}

void put_number(std::string& out, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xf]);
}

std::optional<std::uint64_t> take_number(std::string_view field) {
  std::uint64_t v = 0;
  unsigned bad = 0;
  for (const char c : field) {
    const unsigned d = kLowerHexValue[static_cast<unsigned char>(c)];
    bad |= d;
    v = (v << 4) | (d & 0xf);
  }
  if ((bad & 0x10) != 0) return std::nullopt;
  return v;
}

}  // namespace

ProvenFiles::ProvenFiles(std::filesystem::path file, std::string boot)
    : file_(std::move(file)), boot_(std::move(boot)) {
  if (!valid_boot_id(boot_)) boot_.clear();
  load();
}

std::string ProvenFiles::current_boot_id() {
  auto text = core::read_regular_file("/proc/sys/kernel/random/boot_id", 64);
  if (!text) return {};
  std::string_view id = *text;
  if (id.ends_with('\n')) id.remove_suffix(1);
  return valid_boot_id(id) ? std::string(id) : std::string();
}

std::filesystem::path ProvenFiles::file_beside(const std::filesystem::path& state_path) {
  std::filesystem::path out = state_path;
  out.replace_extension(".proven");
  return out;
}

const ProvenFiles::Held* ProvenFiles::find(const ItemKey& key) const {
  const Kept probe{key, {}};
  const auto it = std::ranges::lower_bound(held_, probe, by_key);
  return it != held_.end() && it->key == key ? &it->held : nullptr;
}

void ProvenFiles::load() {
  if (file_.empty() || boot_.empty()) return;
  const std::size_t header = kMagic.size() + kBootIdChars + 1;
  auto text = core::read_regular_file(file_, header + kMaxKept * kLineChars);
  if (!text) return;
  const std::string_view all = *text;
  // Any doubt drops the file whole: the files it would prove are read.
  if (!all.starts_with(kMagic) || all.size() < header || all.substr(kMagic.size(), kBootIdChars) != boot_ ||
      all[header - 1] != '\n' || (all.size() - header) % kLineChars != 0) {
    return;
  }
  std::vector<Kept> read;
  read.reserve((all.size() - header) / kLineChars);
  for (std::size_t at = header; at < all.size(); at += kLineChars) {
    const std::string_view line = all.substr(at, kLineChars);
    std::uint64_t n[5] = {};
    for (std::size_t i = 0; i < 5; ++i) {
      const auto v = take_number(line.substr(i * (kNumberChars + 1), kNumberChars));
      if (!v || line[i * (kNumberChars + 1) + kNumberChars] != ' ') return;
      n[i] = *v;
    }
    const std::string_view sha = line.substr(5 * (kNumberChars + 1), kShaChars);
    HexDigest digest(sha);
    if (!digest.is_hex() || line.back() != '\n' || n[0] == 0 || n[2] == 0) return;
    read.push_back(Kept{ItemKey{n[1], n[2]}, Held{n[3], static_cast<std::int64_t>(n[4]), std::move(digest), n[0]}});
  }
  // Written in key order since; a file written before that is sorted here once.
  if (!std::ranges::is_sorted(read, by_key)) std::ranges::sort(read, by_key);
  const auto twice = std::ranges::adjacent_find(read, [](const Kept& a, const Kept& b) { return a.key == b.key; });
  if (twice != read.end()) return;
  held_ = std::move(read);
}

void ProvenFiles::save() const {
  if (file_.empty() || boot_.empty()) return;
  const auto written = core::write_atomic_pieces(
      file_,
      [&](const core::PieceWriter& put) {
        std::string buffer;
        buffer.reserve(1 << 16);
        buffer.append(kMagic).append(boot_).push_back('\n');
        std::size_t kept = 0;
        for (const auto& [key, h] : held_) {
          if (h.mount == 0 || !h.sha.is_hex()) continue;
          if (++kept > kMaxKept) break;
          for (const std::uint64_t v : {h.mount, key.ino, key.birth, h.size, static_cast<std::uint64_t>(h.mtime)}) {
            put_number(buffer, v);
            buffer.push_back(' ');
          }
          const auto digits = h.sha.hex_digits();
          buffer.append(digits.data(), digits.size()).push_back('\n');
          if (buffer.size() >= (1 << 16) - kLineChars) {
            if (!put(buffer)) return;
            buffer.clear();
          }
        }
        put(buffer);
      },
      false);
  // Nothing to tell anyone: the earlier file stays, and what it holds is
  // still true; the next change writes again.
  (void)written;
}

bool ProvenFiles::holds(const LocalEntry& local, const HexDigest& sha) const {
  if (local.dir || local.change_stamp == 0) return false;
  const Held* h = find(ItemKey{local.ino, local.change_stamp});
  return h != nullptr && h->size == local.size && h->mtime == local.mtime && h->sha == sha;
}

void ProvenFiles::learn(const LocalTree& local, const HashCache& read) {
  const auto still_seen = [&](const LocalEntry& l) {
    return !l.dir && l.change_stamp != 0 && find(ItemKey{l.ino, l.change_stamp}) != nullptr;
  };
  // An unchanged round read nothing and saw every kept file as it was: what
  // is kept stays, without building it anew.
  if (read.empty() &&
      static_cast<std::size_t>(std::ranges::count_if(local, [&](const auto& item) { return still_seen(item.second); })) ==
          held_.size()) {
    return;
  }
  std::vector<Kept> next;
  // Whether what the file keeps changed: a digest it keeps read anew or
  // another, or one the walk no longer saw.
  bool changed = false;
  // Of one key read twice (hard links), the last read stands: taken in
  // reverse, it comes first among its equals and the rest go below.
  for (auto it = read.rbegin(); it != read.rend(); ++it) {
    const HashedFile& h = it->second;
    if (h.seen.settled && h.change_stamp != 0) {
      const ItemKey key{h.seen.ino, h.change_stamp};
      Held held{h.seen.size, h.seen.mtime, HexDigest(h.sha), h.mount};
      if (held.mount != 0) {
        const Held* before = find(key);
        changed = changed || before == nullptr || !(*before == held);
      }
      next.push_back(Kept{key, std::move(held)});
    }
  }
  // A digest read this round goes before the kept one of its key.
  if (!held_.empty()) {
    for (const auto& [_, l] : local) {
      if (l.dir || l.change_stamp == 0) continue;
      const ItemKey key{l.ino, l.change_stamp};
      if (const Held* h = find(key)) next.push_back(Kept{key, *h});
    }
  }
  std::ranges::stable_sort(next, by_key);
  const auto dropped = std::ranges::unique(next, [](const Kept& a, const Kept& b) { return a.key == b.key; });
  next.erase(dropped.begin(), dropped.end());
  const auto kept = [](const std::vector<Kept>& all) {
    return std::ranges::count_if(all, [](const Kept& k) { return k.held.mount != 0; });
  };
  // Every digest in `next` came from what was read (checked above) or from
  // `held_`: with as many kept, they are the same.
  changed = changed || kept(next) != kept(held_);
  held_ = std::move(next);
  if (changed) save();
}

void StatProof::keep_bases_now() {
  kept_.clear();
  for (const auto& [key, b] : *entries_) {
    if (!b.dir) kept_.emplace_back(key, SizeTime{b.size, b.mtime});
  }
  shared_.reset();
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
    // A kept size and time counts where its base has since been recorded
    // anew (or dropped); where it still stands, it is counted above. So
    // does a base a move replaced (counted twice where both name it, it
    // shares only with itself, which no base stands for any more).
    for (const auto& [key, st] : kept_) {
      const auto now = entries_->find(key);
      if (now == entries_->end() || now->second.dir || SizeTime{now->second.size, now->second.mtime} != st) {
        all.push_back(st);
      }
    }
    if (replaced_ != nullptr) {
      for (const auto& [_, b] : *replaced_) {
        if (!b.dir) all.push_back(SizeTime{b.size, b.mtime});
      }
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
