#pragma once
// The new files of a round by what they hold, for finding where the synced
// files that left their places went. A look at every new file for every gone
// one grew with the square of the files moved (1,000 folders renamed where
// identities do not last: 10,000 gone files, each against 10,000 new ones).
// Here each new file is read at most once, and a gone file's places are a
// look-up by its size and digest.
//
// The files of one size are read when a gone file of that size first asks,
// in the order they were listed, each still new at that moment: the same
// files, in the same order, that the look at every new file per gone file
// read, so a read that fails fails the same way.
//
// Threading: inside the round, on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/local/safe_fs.hpp"
#include "sync/local/scan.hpp"
#include "sync/pair/hex_digest.hpp"
#include "sync/pair/records.hpp"

namespace zelvane::sync {

class NewFilesByContent {
 public:
  using Listed = std::vector<std::pair<std::string, LocalEntry>>;
  // Whether a listed place may still take a node (no base or node came to
  // it since it was listed).
  using StillNew = std::function<bool(const std::string& key)>;

  // `listed` outlives this; folders in it are passed over.
  NewFilesByContent(const Listed& listed, StillNew still_new);

  // The new places, in listed order, that hold `sha` at `size`; the first
  // failed read of a file of that size, if any.
  std::expected<std::vector<std::size_t>, SyncError> places(const SafeRoot& root, HashCache& hashes,
                                                            std::uint64_t size, const HexDigest& sha);
  const std::string& key(std::size_t i) const { return listed_[i].first; }
  // What the read of a place found (its digest and stat); only for places
  // returned.
  const HashedFile& hashed(std::size_t i) const { return hashed_.at(i); }

 private:
  const Listed& listed_;
  StillNew still_new_;
  // Size -> the listed files of that size, in listed order; dropped once read.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> unread_;
  // (size, digest) -> the places holding it, in listed order.
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>, std::less<>> by_content_;
  std::unordered_map<std::size_t, HashedFile> hashed_;
};

}  // namespace zelvane::sync
