#include "sync/engine/sent_moves.hpp"

#include <algorithm>
#include <cstdint>
#include <array>
#include <set>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sync/engine/items.hpp"

namespace zelvane::sync {

namespace {

// The notes live in the pair's own folder beside the aside folder and the
// trash, so they are reached as those are: through the folder's descriptor,
// no symlink followed on the way.
constexpr std::string_view kNotesName = "sent-moves";

std::string notes_rel() { return std::string(kMetaDirName) + "/" + std::string(kNotesName); }

// The meta folder, made if it is not there yet.
std::optional<UniqueFd> meta_dir(const SafeRoot& root) {
  auto dir = root.open_dir(kMetaDirName);
  if (!dir && dir.error().code == ENOENT && root.make_dirs(kMetaDirName)) dir = root.open_dir(kMetaDirName);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A node this device made or gave a new version, with the base the round
// recorded for it (sent_moves.hpp).
struct SentNode {
  std::string path;
  Base base;
};

struct Notes {
  std::vector<SentMove> moves;
  std::vector<SentNode> nodes;
};

// One note a line, each a JSON array: a move is three strings (id, from,
// to); a node is "node", its path and its base's fields. The version before
// reads only the first form and skips the other. A note is appended as its
// act is sent, so a round of many acts writes each once; a line cut by a
// kill mid-write is skipped.
std::optional<SentNode> node_note(const nlohmann::json& note) {
  if (note.size() != 9 || note[0] != "node" || !note[1].is_string() || !note[2].is_string() ||
      !note[3].is_boolean() || !note[4].is_string() || !note[5].is_number_unsigned() || !note[6].is_number_integer() ||
      !note[7].is_number_unsigned() || !note[8].is_number_unsigned()) {
    return std::nullopt;
  }
  return SentNode{note[1].get<std::string>(),
                  Base{note[2].get<std::string>(), note[3].get<bool>(), HexDigest(note[4].get<std::string>()),
                       note[5].get<std::uint64_t>(), note[6].get<std::int64_t>(), note[7].get<std::uint64_t>(),
                       note[8].get<std::uint64_t>()}};
}

void add_note(Notes& out, std::string_view line) {
  const auto note = nlohmann::json::parse(line, nullptr, false);
  if (!note.is_array()) return;
  if (note.size() == 3 && note[0].is_string() && note[1].is_string() && note[2].is_string()) {
    out.moves.push_back(SentMove{note[0].get<std::string>(), note[1].get<std::string>(), note[2].get<std::string>()});
  } else if (auto node = node_note(note)) {
    out.nodes.push_back(std::move(*node));
  }
}

// The notes in the order they were written, as far as the bound reaches.
// Past it, the whole lines before it are kept: each node's note is proven
// on its own against the listing and the folder, so one kept without the
// rest costs nothing a lost note would not. The moves are then dropped
// whole: a ring's later steps may be among those cut off, and its first
// steps alone would put bases where the server no longer has their nodes.
// A dropped note costs a duplicate at most.
Notes read_notes(const SafeRoot& root) {
  auto fd = root.open_read(notes_rel());
  if (!fd) return {};
  Notes out;
  std::string line;  // the line being read, cut by a chunk's end
  std::size_t total = 0;
  char buf[65536];
  // At most one byte past the bound: enough to tell a file too long.
  while (total <= kMaxSentNotesBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxSentNotesBytes + 1 - total);
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (total > kMaxSentNotesBytes) chunk.remove_suffix(1);  // the byte past the bound is no note's
    for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      if (line.empty()) {
        add_note(out, chunk.substr(0, end));
      } else {
        line.append(chunk.substr(0, end));
        add_note(out, line);
        line.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    line.append(chunk);  // no line feed yet: a kill may have cut it short
  }
  if (total > kMaxSentNotesBytes) out.moves.clear();
  return out;
}

std::string dumped(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string note_line(const SentMove& n) { return dumped(nlohmann::json::array({n.id, n.from, n.to})); }

std::string note_line(const SentNode& n) {
  const Base& b = n.base;
  return dumped(nlohmann::json::array({"node", n.path, b.id, b.dir, b.sha.text(), b.size, b.mtime, b.ino, b.birth}));
}

// One short write at the end of the notes: it only has to outlive the
// process (a kill), which the page cache does, so no fsync. The file is
// opened by its name at the round's first note and kept open for the round
// (RoundWork lives one round), so each note lands in the file at the name a
// start reads: within a round nothing but write_notes, which drops the kept
// file, moves or removes that name (the scan skips the meta folder, and the
// trash, the aside folder and the downloads' temporary files are folders of
// their own in it). Only another program removing the meta folder under
// the round leaves a note unread, and a look at the kept file's links
// before each note would narrow that gap, not close it (the removal may
// fall between the look and the write): a note lost so costs what it cost
// before notes (a duplicate). A failed write drops the file, so the next
// note opens afresh wherever the name is then.
bool append_note(RoundWork& w, const std::string& line) {
  if (w.notes_file.get() < 0) {
    const auto dir = meta_dir(w.root);
    if (!dir) return false;
    const std::string name(kNotesName);
    const int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    w.notes_file = UniqueFd(fd);
  }
  if (write_all(w.notes_file.get(), line)) return true;
  w.notes_file = UniqueFd();
  return false;
}

// The notes written anew through a temporary file in the same folder; like
// an appended note, they only have to outlive a kill.
bool write_notes(RoundWork& w, const std::string& all) {
  w.notes_file = UniqueFd();
  if (all.empty()) {
    auto removed = w.root.remove_file(notes_rel());
    return removed || removed.error().code == ENOENT;
  }
  const auto dir = meta_dir(w.root);
  if (!dir) return false;
  const std::string tmp = std::string(kNotesName) + ".tmp";
  const int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool wrote = write_all(fd, all);
  ::close(fd);
  const std::string name(kNotesName);
  return wrote && ::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) == 0;
}

// A stopped round's moves, each node's as one: from where its base was to
// where it went (a ring's set-aside name in between is no place of it).
struct NetMoves {
  explicit NetMoves(const std::vector<SentMove>& notes) {
    for (const auto& note : notes) {
      const auto [it, fresh] = of.try_emplace(note.id, net.size());
      if (fresh) {
        net.push_back(note);
      } else {
        net[it->second].to = note.to;
      }
      ends.emplace(note.id, note.to);
    }
  }
  const SentMove* of_node(const std::string& id) const {
    const auto it = of.find(id);
    return it == of.end() ? nullptr : &net[it->second];
  }
  std::vector<SentMove> net;
  std::unordered_map<std::string, std::size_t> of;
  std::set<std::pair<std::string_view, std::string_view>> ends;  // node id, a place a move of it went to
};

// Whether the server's listing shows a noted node at `place`, of the noted
// kind and, for a file, holding the noted bytes.
bool shown_at(const RoundWork& w, const SentNode& n, const std::string& place) {
  const auto r = w.remote.find(place);
  if (r == w.remote.end() || r->second->id != n.base.id || r->second->is_folder() != n.base.dir) return false;
  return n.base.dir || r->second->sha256 == n.base.sha;
}

// Whether the server's listing proves a noted node's act: the node at the
// noted place.
bool shown_done(const RoundWork& w, const SentNode& n) { return shown_at(w, n, n.path); }

// Whether the listing shows a noted node where the stopped round's own
// moves took it on from the noted place (a second stopped round's, after
// the first's note): moved as the notes say, holding the noted bytes.
bool shown_moved_on(const RoundWork& w, const SentNode& n, const NetMoves& moves) {
  const SentMove* m = moves.of_node(n.base.id);
  return m != nullptr && m->from == n.path && m->to != n.path && shown_at(w, n, m->to);
}

// Whether a file here holds `n`'s noted bytes.
bool holds_noted(RoundWork& w, const std::string& key, const LocalEntry& l, const SentNode& n) {
  if (l.dir || l.size != n.base.size) return false;
  const auto sha = file_sha256(w.root, l.disk_path(key), w.hashes);
  return sha && *sha == n.base.sha;
}

// The files here by size, made once for all the notes that look for their
// bytes elsewhere: a killed round may have sent thousands, and each asks
// only for files of its own size.
using FilesBySize = std::unordered_multimap<std::uint64_t, const std::string*>;

const FilesBySize& files_by_size(const RoundWork& w, std::optional<FilesBySize>& index) {
  if (!index) {
    index.emplace();
    for (const auto& [key, l] : w.local) {
      if (!l.dir) index->emplace(l.size, &key);
    }
  }
  return *index;
}

// Whether a file here holds `n`'s noted bytes that its own base does not
// (or that has no base): the noted file, moved by the user.
bool held_elsewhere(RoundWork& w, const SentNode& n, std::optional<FilesBySize>& index) {
  const BaseMap& entries = w.ctx.state.entries;
  const auto [first, last] = files_by_size(w, index).equal_range(n.base.size);
  for (auto it = first; it != last; ++it) {
    const std::string& key = *it->second;
    const auto b = entries.find(key);
    const bool its_base_holds_other_bytes = b == entries.end() || b->second.dir || b->second.sha != n.base.sha;
    if (its_base_holds_other_bytes && holds_noted(w, key, w.local.at(key), n)) return true;
  }
  return false;
}

enum class NoteOf { MadeNode, NewVersion };

// Whether what is here proves a noted node's note. Where the identity
// lasts, the round's own look for each base's item tells a swap apart.
// Where it does not, another file now at the place (a swap, a rename over)
// would read as an edit of the noted node and give that node its bytes: the
// note stands where the place holds the noted bytes.
// - A made node's note over an empty place stands only while a file holds
//   its bytes that are not its own base's (the user's rename of it, onto a
//   free place or over another file, found as any move is), else it would
//   put a claim on a place nothing here holds, which a file put there later
//   would read as an edit.
// - A new version's note (a download too) only brings up to date a base that
//   stands there anyway: over an empty place it stands; over another file
//   (a swap after the download) where such a file holds its bytes, which the
//   moves then find as the node's item; the base's old bytes would match no
//   file, and the node's place read as emptied by the user.
// A note dropped costs a duplicate at most.
bool not_denied_here(RoundWork& w, const SentNode& n, NoteOf kind, std::optional<FilesBySize>& index) {
  if (n.base.dir || key_of(n.base).known()) return true;
  const auto l = w.local.find(n.path);
  if (l == w.local.end()) return kind == NoteOf::NewVersion || held_elsewhere(w, n, index);
  return holds_noted(w, n.path, l->second, n) || (kind == NoteOf::NewVersion && held_elsewhere(w, n, index));
}

// Whether a base is of a file whose node the server no longer has: the
// killed round deleted it and made a new node at its place (a deletion
// needs no note), or the server deleted it meanwhile. Its place is free for
// the node the server shows there; its bytes still count as a synced
// file's (RoundWork::replaced_bases).
bool of_a_deleted_file(const RoundWork& w, const Base& b) { return !b.dir && !w.ctx.state.tree.contains(b.id); }

// Whether a note puts a node the saved state knows at another place where
// the stopped round knew it last: that round's look is the newer one (a
// saved round's notes agree with its own bases, which then know them). The
// saved base stays only where the note may be of another item:
// - the same item (its lasting identity the saved base's): the stopped round
//   carried the server's move of the node here, or sent the user's, and
//   maybe a new version after; the item is wherever the user has it since;
// - another file: the node fetched anew at the place the server moved it
//   to, its old place here unable to take the move; taken only while the
//   saved base's item is gone, else that item is still the node's;
// - where no identity tells (another folder, or no lasting identity): only
//   while nothing of the base's kind stands at the saved place. The item
//   left it, moved by that round (or by the user since, as any synced item
//   may be); what stands there may be the node's, and the note is dropped (a
//   duplicate at most).
// Without the note the item at the new place, or moved on by the user, is
// known to no base: a file taken by its place for a version of the node
// standing there, or, edited, for a new file beside the node.
bool at_a_newer_place(const RoundWork& w, const SentNode& n, const std::string& saved_at,
                      std::optional<std::unordered_set<ItemKey, ItemKeyHash>>& on_disk) {
  const auto b = w.ctx.state.entries.find(saved_at);
  if (saved_at == n.path || b == w.ctx.state.entries.end() || b->second.dir != n.base.dir) return false;
  const ItemKey was = key_of(b->second);
  const ItemKey noted = key_of(n.base);
  if (was.known() && noted.known()) {
    if (was == noted) return true;
    if (!n.base.dir) {
      if (!on_disk) {
        on_disk.emplace();
        for (const auto& [_, l] : w.local) {
          if (!l.dir && key_of(l).known()) on_disk->insert(key_of(l));
        }
      }
      return !on_disk->contains(was);
    }
  } else if (was.known() || noted.known()) {
    return false;
  }
  const auto l = w.local.find(saved_at);
  return l == w.local.end() || l->second.dir != n.base.dir;
}

// A node made from a file whose own node the server no longer has (the
// server deleted it while the user moved the file on): the stopped round
// forgot that file's base, as the file's identity went to the new node.
// Kept, two bases would claim one identity, which proves nothing, and the
// file moved on again would be taken by its place for a version of the node
// standing there. Its bytes still count as a synced file's.
void forget_deleted_bases_of(RoundWork& w, const SentNode& n,
                             std::optional<std::unordered_multimap<ItemKey, std::string, ItemKeyHash>>& index) {
  if (n.base.dir || !key_of(n.base).known()) return;
  BaseMap& entries = w.ctx.state.entries;
  if (!index) {
    index.emplace();
    for (const auto& [key, b] : entries) {
      if (of_a_deleted_file(w, b) && key_of(b).known()) index->emplace(key_of(b), key);
    }
  }
  const auto [first, last] = index->equal_range(key_of(n.base));
  for (auto it = first; it != last; ++it) {
    const auto b = entries.find(it->second);
    if (it->second == n.path || b == entries.end() || !of_a_deleted_file(w, b->second) ||
        key_of(b->second) != key_of(n.base)) {
      continue;
    }
    w.replaced_bases.emplace_back(b->first, b->second);
    entries.erase(b);
  }
}

// Nodes made by a round that saved no state: the bases learn each the
// server shows at its noted place where no base stands there (or only one
// of a deleted file) and none is of that node elsewhere (else the saved
// state knew it already), unless the note is the stopped round's newer
// look at that node (at_a_newer_place).
// Before the sent moves, as a node is made before it is moved; and again
// after them, for a node made at a place one of those moves left (a new
// file where a file moved away), which the base still standing there hid.
void recall_made_nodes(RoundWork& w, const std::vector<SentNode>& nodes, const NetMoves& moves,
                       std::vector<const SentNode*>& applied, PathSet& made) {
  if (nodes.empty()) return;
  BaseMap& entries = w.ctx.state.entries;
  std::unordered_map<std::string, std::string> known;  // node id -> its base's place
  for (const auto& [key, b] : entries) known.emplace(b.id, key);
  std::optional<FilesBySize> by_size;
  std::optional<std::unordered_multimap<ItemKey, std::string, ItemKeyHash>> deleted_by_identity;
  std::optional<std::unordered_set<ItemKey, ItemKeyHash>> on_disk;
  // Put back once: again, a note the moves then took on would take its base
  // back from where they put it.
  const std::unordered_set<const SentNode*> done(applied.begin(), applied.end());
  for (const auto& n : nodes) {
    if (done.contains(&n)) continue;
    const auto at = entries.find(n.path);
    const bool place_free = at == entries.end() || of_a_deleted_file(w, at->second);
    const auto saved = known.find(n.base.id);
    // A node the stopped round moved to the noted place itself is put there
    // by that move's note, which also tells the round what it sent.
    const bool newer = saved != known.end() && place_free && !moves.ends.contains({n.base.id, n.path}) &&
                       at_a_newer_place(w, n, saved->second, on_disk);
    // A known node's note is proven by its own saved base, not by what
    // stands at the place now: an edit there since reads as any edit of a
    // synced file.
    if (!place_free || (saved != known.end() && !newer) || !(shown_done(w, n) || shown_moved_on(w, n, moves)) ||
        (!newer && !not_denied_here(w, n, NoteOf::MadeNode, by_size))) {
      continue;
    }
    if (at != entries.end()) w.replaced_bases.emplace_back(n.path, at->second);
    if (newer && n.base.dir) {
      // What the saved state knew below the folder went with it.
      rekey_under(entries, saved->second, n.path, [&](const BaseMap::value_type& e, const Base* before) {
        known.insert_or_assign(e.second.id, e.first);
        if (before != nullptr && !before->dir) w.replaced_bases.emplace_back(e.first, *before);
      });
    } else if (newer) {
      const auto old = entries.find(saved->second);
      w.replaced_bases.emplace_back(old->first, old->second);
      entries.erase(old);
    }
    entries.insert_or_assign(n.path, n.base);
    known.insert_or_assign(n.base.id, n.path);
    made.insert(n.path);
    applied.push_back(&n);
    forget_deleted_bases_of(w, n, deleted_by_identity);
  }
}

// New versions sent by a round that saved no state: the base of the node at
// the noted place learns the version the server shows there, unless it
// knows those bytes already. After the sent moves, which may have brought
// the base to that place.
void recall_new_versions(RoundWork& w, const std::vector<SentNode>& nodes, std::vector<const SentNode*>& applied) {
  BaseMap& entries = w.ctx.state.entries;
  std::optional<FilesBySize> by_size;
  for (const auto& n : nodes) {
    const auto b = entries.find(n.path);
    if (n.base.dir || b == entries.end() || b->second.id != n.base.id || b->second.dir ||
        b->second.sha == n.base.sha || !shown_done(w, n)) {
      continue;
    }
    if (!not_denied_here(w, n, NoteOf::NewVersion, by_size)) {
      w.versions_of_a_stopped_round.insert_or_assign(n.base.id, n.base.sha);
      continue;
    }
    b->second = n.base;
    applied.push_back(&n);
  }
}

}  // namespace

void recall_sent_moves(RoundWork& w) {
  BaseMap& entries = w.ctx.state.entries;
  const Notes all = read_notes(w.root);
  // The notes record bases anew: what the saved ones shared still counts
  // against a file's size and time as proof of its bytes.
  if (!all.nodes.empty() || !all.moves.empty()) w.proof.keep_bases_now();
  std::vector<const SentNode*> nodes_applied;
  PathSet& made = w.made_by_a_stopped_round;
  const std::vector<SentMove>& notes = all.moves;
  const NetMoves moves(notes);
  recall_made_nodes(w, all.nodes, moves, nodes_applied, made);
  // Those the server shows done and the bases do not know, taken out all at
  // once (a swap's bases trade places), then put at their places.
  std::vector<std::pair<SentMove, BaseMap>> moving;
  for (const auto& m : moves.net) {
    const auto there = w.remote.find(m.to);
    const auto base = entries.find(m.from);
    if (m.from == m.to || there == w.remote.end() || there->second->id != m.id || base == entries.end() ||
        base->second.id != m.id) {
      continue;
    }
    BaseMap subtree;
    for (const auto& key : keys_under(entries, m.from)) {
      subtree.emplace(key.substr(m.from.size()), entries.at(key));
      entries.erase(key);
    }
    moving.emplace_back(m, std::move(subtree));
  }
  std::set<std::string> applied;
  for (auto& [m, subtree] : moving) {
    // A base still at the destination whose node the server has there is
    // another item's: this note is not put back. Any other is of a node the
    // server no longer has there, and what it held still tells its bytes.
    // A node made there after the move (a new file in a moved folder) is
    // neither: it stays, below the move.
    bool taken = false;
    for (const auto& key : keys_under(entries, m.to)) {
      const auto r = w.remote.find(key);
      taken = taken || (!made.contains(key) && r != w.remote.end() && r->second->id == entries.at(key).id);
    }
    const std::string& at = taken ? m.from : m.to;
    const bool onto_synced = entries.contains(m.to);  // a swap's, a rotation's
    if (!taken) {
      for (const auto& key : keys_under(entries, m.to)) {
        if (made.contains(key)) continue;
        w.replaced_bases.emplace_back(key, entries.at(key));
        entries.erase(key);
      }
      applied.insert(m.id);
      w.recalled_ids.insert(m.id);
    }
    for (auto& [rest, b] : subtree) entries.insert_or_assign(at + rest, std::move(b));
    // A move this device sent to a new place for an item no lasting
    // identity proves its base's was found by what the item holds: the
    // user's copy, as far as the round after can tell
    // (RoundWork::found_by_content).
    const auto l = w.local.find(at);
    const auto b = entries.find(at);
    if (!taken && !onto_synced && l != w.local.end() && b != entries.end() &&
        !(key_of(l->second).known() && key_of(b->second).known() && is_same_item(l->second, b->second))) {
      w.found_by_content.insert(at);
    }
  }
  recall_made_nodes(w, all.nodes, moves, nodes_applied, made);
  recall_new_versions(w, all.nodes, nodes_applied);
  // What this round put back stays noted until its own state is saved.
  std::string kept;
  for (const SentNode* n : nodes_applied) kept += note_line(*n);
  w.sent_moves.clear();
  for (const auto& note : notes) {
    if (!applied.contains(note.id)) continue;
    w.sent_moves.push_back(note);
    kept += note_line(note);
  }
  (void)write_notes(w, kept);
}

bool note_sent_move(RoundWork& w, const std::string& id, const std::string& from, const std::string& to) {
  // Appended, not written anew: a round of a thousand folder renames pays
  // one short write each, not a thousand growing files and their fsyncs.
  // A lost note costs what it cost before notes (a duplicate).
  SentMove note{id, from, to};
  if (!append_note(w, note_line(note))) return false;
  w.sent_moves.push_back(std::move(note));
  return true;
}

void note_sent_node(RoundWork& w, const std::string& key) {
  const auto b = w.ctx.state.entries.find(key);
  if (b == w.ctx.state.entries.end()) return;
  // After the server answered, as only then is the node's id known; a kill
  // before this write costs what it cost before notes (a duplicate).
  (void)append_note(w, note_line(SentNode{key, b->second}));
}

}  // namespace zelvane::sync
