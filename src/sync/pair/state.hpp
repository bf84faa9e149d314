#pragma once
// A pair's memory of its last synchronised state, kept in "{pair id}.json"
// in the sync state folder: the three-way base, the last known remote tree
// with its change cursor, unfinished uploads, held deletions, the last trash
// purge and the paths the server refused.
//
// Threading: only the pair's own loop reads and writes its file, one round at
// a time, so nothing here locks.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sync/pair/hex_digest.hpp"

namespace zelvane::sync {

// The base of one path: what it was on both sides when last synchronised.
struct Base {
  std::string id;  // remote node id
  bool dir = false;
  HexDigest sha;  // lower-case hex SHA-256 (files)
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
  // The file's inode number; 0 when unknown (bases written before it was
  // kept), which then matches any. A file put in place of another can share
  // its size and, within one clock tick, its time; only this tells them apart.
  std::uint64_t ino = 0;
  // What tells this item from a later one given the same inode
  // (identity_stamp); 0 when unknown (bases written before it was kept): an
  // inode without it proves nothing of the item.
  std::uint64_t birth = 0;

  bool operator==(const Base&) const = default;
};

inline auto json_fields(core::json::For<Base>) {
  using namespace core::json;
  return std::tuple{required("id", &Base::id), required("dir", &Base::dir), field("sha", &Base::sha),
                    field("size", &Base::size), field("mtime", &Base::mtime),
                    field("ino", &Base::ino), field("birth", &Base::birth)};
}

// One Vaulto node as the server lists it and as the pair keeps it.
struct RNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;  // "folder"; anything else is a file
  std::string name;  // one path component
  std::int64_t size = 0;
  HexDigest sha256;
  std::optional<std::string> trashed_at;
  std::string role;

  bool is_folder() const { return kind == "folder"; }
  bool operator==(const RNode&) const = default;
};

inline auto json_fields(core::json::For<RNode>) {
  using namespace core::json;
  return std::tuple{required("id", &RNode::id),     field("parent_id", &RNode::parent_id),
                    required("kind", &RNode::kind), required("name", &RNode::name),
                    field("size", &RNode::size),    field("sha256", &RNode::sha256),
                    field("trashed_at", &RNode::trashed_at), field("role", &RNode::role)};
}

// Node id -> node, in byte order of the ids. A large pair holds 100,000s of
// nodes, and each keeps its id already: the key is a view of it rather than a
// second copy (a string and most often a heap block per node). A key that is
// not its node's id (only a hand-edited file has one) is kept on its own, so
// such a file is still read and written back unchanged.
//
// Nodes are put in through this class only, which keys them; a node's id must
// not be changed through an iterator (its other fields may be).
class NodeMap {
 public:
  using Map = std::map<std::string_view, RNode, std::less<>>;
  using key_type = std::string_view;
  using mapped_type = RNode;
  using value_type = Map::value_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  NodeMap() = default;
  NodeMap(std::initializer_list<std::pair<std::string_view, RNode>> items);
  NodeMap(const NodeMap& other);
  NodeMap(NodeMap&& other) noexcept = default;
  NodeMap& operator=(const NodeMap& other);
  NodeMap& operator=(NodeMap&& other) noexcept = default;
  ~NodeMap() = default;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator find(std::string_view key) { return map_.find(key); }
  const_iterator find(std::string_view key) const { return map_.find(key); }
  bool contains(std::string_view key) const { return map_.contains(key); }
  // Throws std::out_of_range when the key is missing, as std::map::at does.
  RNode& at(std::string_view key);
  const RNode& at(std::string_view key) const;

  // The node under the key, made empty when missing; its key is kept on its
  // own, as the caller gives the node its fields only afterwards.
  RNode& operator[](std::string_view key);
  // Puts the node under the key unless the key is there; {where, whether put}.
  std::pair<iterator, bool> emplace(std::string_view key, RNode node);
  // Puts the node under the key, in place of any node there (which keeps its
  // address).
  std::pair<iterator, bool> insert_or_assign(std::string_view key, RNode node);
  // For keys given in ascending order: where the next key most likely goes.
  iterator emplace_hint(const_iterator hint, std::string_view key, RNode node);

  // Moves every node of `later`, whose keys must all come after this map's,
  // to its end; the nodes keep their addresses.
  void append(NodeMap&& later);

  iterator erase(const_iterator it);
  std::size_t erase(std::string_view key);
  void clear();

  friend bool operator==(const NodeMap& a, const NodeMap& b);

 private:
  // Keys a node about to be put in: a view of its own id, or else of a kept
  // copy of the key; true when that copy was made for it.
  bool set_key(Map::node_type& handle, std::string_view key);
  // Makes the map's own node for it first, so that the key can view the id
  // that node holds; a key already there is left as it is.
  iterator place(const_iterator hint, std::string_view key, RNode&& node);

  Map map_;
  // Keys that are not their node's id; std::set keeps each text in place.
  std::set<std::string, std::less<>> foreign_;
};

// Size and modification time a refused file had when the server refused it;
// stored as a two-element array [size, mtime].
struct BlockedMark {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds

  bool operator==(const BlockedMark&) const = default;
};

struct PairState {
  std::map<std::string, Base> entries;  // relative NFC path -> base, byte order
  NodeMap tree;                         // node id -> node
  std::string cursor;                   // empty: the next round takes a full snapshot
  std::map<std::string, std::string> uploads;  // relative path -> resumable upload location
  std::vector<std::string> pending_deletes;
  std::int64_t trash_purged = 0;  // Unix seconds
  std::map<std::string, BlockedMark> blocked;

  bool operator==(const PairState&) const = default;
};

// "<sync_dir>/<pair id>.json".
std::filesystem::path pair_state_path(const std::filesystem::path& sync_dir, std::string_view pair_id);

// Decodes the file's bytes; an error for anything unreadable.
core::Result<PairState> decode_pair_state(std::string_view bytes);
// Compact JSON in the file's key order.
std::string encode_pair_state(const PairState& state);

// Never fails: a missing or unreadable file, or one larger than the reader's
// bound, gives the empty state. Stored upload locations that fail the same
// check as a fresh one are dropped (the upload then starts over).
PairState load_pair_state(const std::filesystem::path& path);

// write_atomic without a backup; creates the folder.
core::Status save_pair_state(const std::filesystem::path& path, const PairState& state);

// What a stat of the state file tells apart: while all match, the file on
// disk is still the one that was stamped (the inode alone may be another
// file's, given again).
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The pair loop's hold on its state file between rounds. Reading and
// decoding a large pair's file costs more than the round itself, so the state
// a round saved is kept, and the next round takes it instead of the file as
// long as the file is still the one that save left. Anything else (no save
// yet, a failed save, a round that was not saved, a file changed or removed
// by other hands) reads the file as load_pair_state does.
//
// Threading: owned by one pair loop and used by one round at a time.
class PairStateFile {
 public:
  explicit PairStateFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The state for the next round; the kept one is handed over.
  PairState load();

  // Saves the round's state and keeps it when that succeeded. A file that
  // already holds exactly the state's bytes is left as it is.
  core::Status save(PairState&& state);

 private:
  std::filesystem::path path_;
  std::optional<PairState> kept_;
  FileStamp stamp_;
};

}  // namespace zelvane::sync
