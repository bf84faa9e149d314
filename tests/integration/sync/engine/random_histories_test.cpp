// Short random histories of edits, moves, renames and deletions on both
// sides, with saves made during uploads and while a round waits for the
// server after its walk, and folders the server deletes while they hold what
// sync never carries (an ignored file, a link), and files and folders whose names are not UTF-8
// beside synced ones, and two folders of the same child names moved in one
// step, each of whose nodes must stay its own, and items moved into or out
// of a folder moved in the same step, or a folder moved into a new one, each
// of whose nodes must follow it. After each step's round every version a user wrote
// in that step still exists on a side, in a conflict copy or in the trash,
// no node of the server has ever held two files (each content written names
// its file), and a few quiet rounds later both sides agree. Some histories
// have a second device whose user changes the same files before either
// device syncs. The acts added last: trees copied then removed, twice, with
// files swapped inside; a copy kept and its original edited beside a
// waiting server move; kills as a file is aside, and after a round's moves
// or uploads (new files, versions, folders) reached the server but before
// its state was saved; saves racing a server
// edit; a rotation beside a server deletion; and no name of the client's
// own ever reaches the server or a device (ZT_SYNC_ACTS picks among these
// acts). Seeded and reproducible: ZT_SYNC_SEED picks
// the first seed, ZT_SYNC_HISTORIES how many histories run (a handful by
// default, so CI stays within seconds).

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <set>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "engine_fixture.hpp"
#include "node_lineages.hpp"
#include "sync/local/ignore.hpp"
#include "sync/local/paths.hpp"
#include "sync/remote/own_names.hpp"
#include "sync/remote/transfers.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::vector<std::string> kPaths = {"a", "b", "c", "d", "e", "d/a", "d/b", "e/a", "e/c", "d/e", "d/e/a"};

std::size_t copies_of(const Tree& t, const std::string& v) {
  return static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [&](const auto& e) { return e.second == v; }));
}

bool kept_versions(const Tree& t, const std::string& v) {
  for (const auto& [_, content] : t) {
    if (content == v) return true;
  }
  return false;
}

// What sync never carries: the histories' ignored files, links and names
// that are not UTF-8. (A synced file renamed to such a name stays held on the
// server, so the histories never rename to one: the sides would rightly
// differ.)
bool uncarried(std::string_view path) {
  return path.ends_with(".tmp") || path.ends_with(".link") || !core::is_valid_utf8(path);
}

// The local side as sync carries it: without what it never carries, nor the
// folders the server deleted that stay here for such items only (they keep
// their bases).
Tree carried(const Tree& local, const Tree& remote, const BaseMap& bases) {
  Tree out;
  for (const auto& [k, v] : local) {
    if (!uncarried(k)) out.emplace(k, v);
  }
  for (const auto& [k, v] : local) {
    if (v != "/" || remote.contains(k) || !bases.contains(k) || !out.contains(k)) continue;
    const std::string below = k + "/";
    bool holds_uncarried = false, holds_carried = false;
    for (auto it = local.lower_bound(below); it != local.end() && it->first.starts_with(below); ++it) {
      if (uncarried(it->first)) {
        holds_uncarried = true;
      } else if (it->second != "/") {
        holds_carried = true;
      }
    }
    if (!holds_uncarried || holds_carried) continue;
    out.erase(k);
    out.erase(out.lower_bound(below), out.lower_bound(k + "0"));  // '/' + 1
  }
  return out;
}

// What a side looks like for choosing operations: path -> is folder.
using Shape = std::map<std::string, bool>;

Shape shape_of(const Tree& t) {
  Shape s;
  for (const auto& [k, v] : t) s[k] = v == "/";
  return s;
}

bool parents_ok(const Shape& s, const std::string& p) {
  for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    const auto it = s.find(p.substr(0, slash));
    if (it != s.end() && !it->second) return false;
  }
  return true;
}

class RandomHistories : public EngineTest {
 protected:
  // One random operation on one side; gives the content written, if any.
  std::optional<std::string> step(Pair& p, bool local, std::mt19937_64& rng, int& counter, std::string& log,
                                  const std::string& here = "local ") {
    const Tree t = local ? p.local() : p.remote();
    const Shape s = shape_of(t);
    const auto pick = [&] { return kPaths[rng() % kPaths.size()]; };
    const std::string path = pick();
    const std::string side = local ? here : "remote ";
    switch (rng() % 5) {
      case 0:
      case 1: {  // write a file
        if (!parents_ok(s, path) || (s.contains(path) && s.at(path))) return std::nullopt;
        const std::string what = "v" + std::to_string(++counter);
        const std::string v = s.contains(path) ? lineages_.version_of(t.at(path), what) : lineages_.new_file(what);
        log += side + "write " + path + " " + v + "\n";
        local ? p.put(path, v) : (void)p.rput(path, v);
        return v;
      }
      case 2: {  // make a folder
        if (!parents_ok(s, path) || s.contains(path)) return std::nullopt;
        log += side + "mkdir " + path + "\n";
        local ? p.mkdir(path) : (void)p.rmkdir(path);
        return std::nullopt;
      }
      case 3: {  // delete
        if (!s.contains(path)) return std::nullopt;
        log += side + "delete " + path + "\n";
        local ? p.rm(path) : p.rrm(path);
        return std::nullopt;
      }
      default: {  // move or rename
        const std::string to = pick();
        if (!s.contains(path) || s.contains(to) || !parents_ok(s, to) || is_same_or_under(to, path)) {
          return std::nullopt;
        }
        log += side + "move " + path + " " + to + "\n";
        local ? p.mv(path, to) : p.rmv(path, to);
        return std::nullopt;
      }
    }
  }

  // Arms a save that happens while the round uploads: once the server holds
  // the first bytes of any upload, a local file is saved again, in place,
  // atomically or by growing. Sometimes the file is large enough for tus, so
  // the save falls between its chunks. The version saved is put in `saved`.
  fake::VaultoKnobs save_during_round(Pair& p, std::mt19937_64& rng, int& counter, std::string& log,
                                      std::shared_ptr<std::string> saved, std::string& path) {
    const Tree here = p.local();
    const Shape s = shape_of(here);
    path = kPaths[rng() % kPaths.size()];
    if (!parents_ok(s, path) || (s.contains(path) && s.at(path))) return {};
    const bool large = rng() % 4 == 0;
    const std::string what = "v" + std::to_string(++counter) + (large ? std::string(kResumableChunk, '.') : "");
    const std::string first =
        s.contains(path) ? lineages_.version_of(here.at(path), what) : lineages_.new_file(what);
    // The save is a new version of whatever is at the place by then.
    const std::string then = "v" + std::to_string(++counter);
    const int how = static_cast<int>(rng() % 3);
    log += "local write " + path + " " + first.substr(0, 16) + (large ? " (large)" : "") + ", then during the round " +
           (how == 0 ? "in place " : how == 1 ? "atomically " : "appended ") + then + "\n";
    p.put(path, first);
    const std::filesystem::path at = p.at(path);
    const std::uint64_t when = large ? kResumableChunk : 1;
    fake::VaultoKnobs k;
    k.after_upload_bytes = [at, how, first, then, when, saved, done = std::make_shared<bool>(false)](std::uint64_t got) {
      if (*done || got < when) return;
      *done = true;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(at, ec)) return;  // the round moved it away first
      // Whatever is there now: the round may have replaced it.
      const std::string now = read_all(at);
      const std::string tag = Lineages::tag(now).empty() ? Lineages::tag(first) : Lineages::tag(now);
      if (how == 0) {
        std::ofstream out(at, std::ios::binary | std::ios::trunc);
        if (out << tag + then) *saved = tag + then;
      } else if (how == 1) {
        const auto tmp = at.parent_path() / ".~save";
        { std::ofstream(tmp, std::ios::binary) << tag + then; }
        std::filesystem::rename(tmp, at, ec);
        if (!ec) *saved = tag + then;
      } else {
        std::ofstream out(at, std::ios::binary | std::ios::app);
        if (out << then) *saved = now + then;
      }
    };
    return k;
  }

  // Arms a save made after the walk, while the round waits for the server's
  // listing: a new file or a new version, maybe in a folder the server
  // deleted. The round decides from a walk that never saw it.
  std::function<void()> save_while_waiting(Pair& p, std::mt19937_64& rng, int& waits, std::string& log,
                                           std::shared_ptr<std::string> saved, std::string& path) {
    const Shape s = shape_of(p.local());
    path = kPaths[rng() % kPaths.size()];
    if (!parents_ok(s, path) || (s.contains(path) && s.at(path))) return {};
    const std::string what = "w" + std::to_string(++waits);
    // A new version of the file there by then, else a new file.
    const std::string fresh = lineages_.new_file(what);
    log += "local write " + path + " " + what + " while the round waits\n";
    return [this, root = p.root, path, at = p.at(path), what, fresh, saved] {
      std::error_code ec;
      std::filesystem::create_directories(at.parent_path(), ec);
      if (ec || std::filesystem::is_directory(at, ec)) return;
      const std::string now = std::filesystem::is_regular_file(at, ec) ? read_all(at) : std::string();
      const std::string v = Lineages::tag(now).empty() ? fresh : Lineages::tag(now) + what;
      std::ofstream out(at, std::ios::binary | std::ios::trunc);
      if (out << v << std::flush) {
        *saved = v;
        lineages_.saved_after_walk(root, path, v);
      }
    };
  }

  // Puts an item sync never carries into a folder both sides have, which the
  // server then deletes; gives how the item shows in the local tree.
  std::string uncarried_in_deleted_folder(Pair& p, std::mt19937_64& rng, int& count, std::string& log) {
    const Shape here = shape_of(p.local()), there = shape_of(p.remote());
    std::vector<std::string> both;
    for (const auto& [k, is_dir] : here) {
      if (is_dir && there.contains(k) && there.at(k)) both.push_back(k);
    }
    if (both.empty()) return {};
    const std::string folder = both[rng() % both.size()];
    const bool ignored = rng() % 2 == 0 || names_only_utf8_;  // exFAT has no links either
    const std::string v = lineages_.new_file("u" + std::to_string(++count));
    log += "local write " + folder + (ignored ? "/k.tmp " : "/k.link -> ") + v + ", remote delete " + folder + "\n";
    server_deleted_ = folder;
    if (ignored) {
      p.put(folder + "/k.tmp", v);
    } else {
      std::filesystem::remove(p.at(folder + "/k.link"));
      std::filesystem::create_symlink(v, p.at(folder + "/k.link"));
    }
    p.rrm(folder);
    return ignored ? v : "-> " + v;
  }

  // A file whose name is not UTF-8 in a folder sync carries, put there
  // before the step's own operations (a file made after a deletion could
  // take the deleted file's inode, and pass for it renamed); gives its
  // content.
  std::string foreign_name_in_a_folder(Pair& p, std::mt19937_64& rng, int& count, std::string& log) {
    std::vector<std::string> folders{""};
    for (const auto& [k, is_dir] : shape_of(p.local())) {
      if (is_dir && !uncarried(k)) folders.push_back(k);
    }
    const std::string folder = folders[rng() % folders.size()];
    const std::string v = lineages_.new_file("f" + std::to_string(++count));
    const std::string path = join_rel(folder, "r\xe9sum\xe9" + std::to_string(count));
    log += "local write " + folder + "/r\\xe9sum\\xe9" + std::to_string(count) + " " + v + "\n";
    p.put(path, v);
    return v;
  }

  // A folder whose name is not UTF-8, holding a file, beside synced items;
  // made before the step's operations like the file above; gives the file's
  // content.
  std::string foreign_folder_in_a_folder(Pair& p, std::mt19937_64& rng, int& count, std::string& log) {
    std::vector<std::string> folders{""};
    for (const auto& [k, is_dir] : shape_of(p.local())) {
      if (is_dir && !uncarried(k)) folders.push_back(k);
    }
    const std::string folder = folders[rng() % folders.size()];
    const std::string n = std::to_string(++count);
    const std::string v = lineages_.new_file("g" + n);
    log += "local write " + folder + "/Ar\\xe7iv" + n + "/x " + v + "\n";
    p.put(join_rel(join_rel(folder, "Ar\xe7iv" + n), "x"), v);
    return v;
  }

  // Two folders of the same child names, each holding its own contents,
  // made in one step and moved together in a later one, each to a place of
  // its own (sometimes in place), maybe while the server edits a file of the
  // first. Paths outside kPaths, so the steps never write into them.
  struct AlikeFolders {
    std::array<std::string, 2> at;  // where they are here; empty when none
    std::array<std::string, 2> to;  // where this step moved them; empty when not moved
    std::array<std::map<std::string, std::string>, 2> ids;  // "" and "/a.txt", "/b.txt" -> node id before
    std::string edit;                                       // a server edit of the first's a.txt
  };
  void alike_folders_step(Pair& p, std::mt19937_64& rng, int& count, AlikeFolders& f, std::set<std::string>& written,
                          std::string& log) {
    f.to = {};
    f.ids = {};
    f.edit.clear();
    const Shape here = shape_of(p.local()), there = shape_of(p.remote());
    const auto synced_folder = [&](const std::string& k) {
      return here.contains(k) && here.at(k) && there.contains(k) && there.at(k);
    };
    if (f.at[0].empty()) {
      if (rng() % 2 != 0) return;
      const std::string n = std::to_string(++count);
      f.at = {"s" + n + "a", "s" + n + "b"};
      for (const auto& folder : f.at) {
        for (const std::string name : {"a.txt", "b.txt"}) {
          log += "local write " + folder + "/" + name + " " + folder + " " + name + "\n";
          p.put(folder + "/" + name, lineages_.new_file(folder + " " + name));
        }
      }
      return;
    }
    if (!synced_folder(f.at[0]) || !synced_folder(f.at[1]) || rng() % 2 != 0) return;
    std::vector<std::string> parents{""};
    for (const auto& [k, is_dir] : here) {
      if (is_dir && synced_folder(k) && !uncarried(k) && !within_any_of(k, f.at)) parents.push_back(k);
    }
    for (int i = 0; i < 2; ++i) {
      for (const std::string rel : {"", "/a.txt", "/b.txt"}) {
        if (const auto id = p.rid(f.at[i] + rel)) f.ids[i][rel] = *id;
      }
      const std::string to = join_rel(parents[rng() % parents.size()], "m" + std::to_string(++count));
      log += "local move " + f.at[i] + " " + to + "\n";
      p.mv(f.at[i], to);
      f.to[i] = to;
    }
    if (rng() % 2 == 0 && p.rid(f.at[0] + "/a.txt")) {
      f.edit = lineages_.version_of(p.remote().at(f.at[0] + "/a.txt"), "e" + std::to_string(++count));
      log += "remote write " + f.at[0] + "/a.txt " + f.edit + "\n";
      p.rput(f.at[0] + "/a.txt", f.edit);
      written.insert(f.edit);
    }
    f.at = f.to;
  }

  // A folder of its own (outside kPaths, so the steps never write into it):
  // made in one step, then in a later one moved together with an item moved
  // into, out of or within it, or moved into a folder made in that step.
  // After the round each moved item's node is at its new place.
  struct MovedTogether {
    std::string base;                                // "t<n>" once made; empty when none
    std::vector<std::array<std::string, 3>> expect;  // old path, new path, node id
  };
  void together_step(Pair& p, std::mt19937_64& rng, int& count, MovedTogether& t, std::string& log) {
    t.expect.clear();
    if (t.base.empty()) {
      if (rng() % 2 != 0) return;
      t.base = "t" + std::to_string(++count);
      for (const std::string f : {"/x/a.txt", "/x/b.txt", "/x/s/z.txt", "/c.txt"}) {
        log += "local write " + t.base + f + "\n";
        p.put(t.base + f, lineages_.new_file(t.base + f));
      }
      return;
    }
    const std::string b = t.base;
    const Tree here = p.local();
    for (const std::string f : {"/x", "/x/a.txt", "/x/b.txt", "/x/s", "/x/s/z.txt", "/c.txt"}) {
      if (!here.contains(b + f) || !p.rid(b + f)) {
        t.base.clear();  // the server deleted it; a new one comes later
        return;
      }
    }
    if (rng() % 2 != 0) return;
    t.base.clear();
    const std::string n = std::to_string(++count);
    std::vector<std::pair<std::string, std::string>> moves;  // what the user does, in order
    std::map<std::string, std::string> now_at;               // synced path -> where it is after
    const auto folder_to = [&](const std::string& y) {
      for (const std::string f : {"", "/a.txt", "/b.txt", "/s", "/s/z.txt"}) now_at[b + "/x" + f] = y + f;
    };
    switch (rng() % 5) {
      case 0: {  // a file moved out, maybe to the top
        const std::string out = rng() % 2 == 0 ? "o" + n + ".txt" : b + "/o" + n + ".txt";
        moves = {{b + "/x", b + "/y"}, {b + "/y/a.txt", out}};
        folder_to(b + "/y");
        now_at[b + "/x/a.txt"] = out;
        break;
      }
      case 1:  // a file moved in
        moves = {{b + "/x", b + "/y"}, {b + "/c.txt", b + "/y/c.txt"}};
        folder_to(b + "/y");
        now_at[b + "/c.txt"] = b + "/y/c.txt";
        break;
      case 2:  // a folder moved out
        moves = {{b + "/x", b + "/y"}, {b + "/y/s", b + "/s" + n}};
        folder_to(b + "/y");
        now_at[b + "/x/s"] = b + "/s" + n;
        now_at[b + "/x/s/z.txt"] = b + "/s" + n + "/z.txt";
        break;
      case 3: {  // a folder moved into a new one, maybe two deep
        const std::string made = join_rel(rng() % 2 == 0 ? "" : b, "n" + n) + (rng() % 2 == 0 ? "/m" : "");
        log += "local mkdir " + made + "\n";
        p.mkdir(made);
        moves = {{b + "/x", made + "/x"}};
        folder_to(made + "/x");
        break;
      }
      default:  // a file moved within
        moves = {{b + "/x", b + "/y"}, {b + "/y/a.txt", b + "/y/s/a.txt"}};
        folder_to(b + "/y");
        now_at[b + "/x/a.txt"] = b + "/y/s/a.txt";
        break;
    }
    for (const auto& [from, to] : moves) {
      log += "local move " + from + " " + to + "\n";
      p.mv(from, to);
    }
    for (const auto& [was, now] : now_at) t.expect.push_back({was, now, p.rid(was).value_or("")});
  }

  // Items the disk tells apart only by their identity, in a folder of their
  // own (outside kPaths): two files or two folders of the same child names
  // swapped through a temporary name, a folder and a file swapped, three
  // folders rotated, a file renamed over another, a folder removed and another made with a shared child name
  // (most often given the removed one's inode). Sometimes with a server edit
  // of a moved file in that round, sometimes after a round that stopped once
  // it had set a node aside. After the round each item's node is where the
  // item went, the edit is in it, and a new folder has a node of its own.
  struct IdentityOps {
    std::string base;                                // "i<n>" once made; empty when none
    std::vector<std::array<std::string, 3>> expect;  // old path, new path, node id
    std::vector<std::pair<std::string, std::string>> not_node;  // path, a node id it must not have
    std::string edit, edit_at, edit_was;                        // a server edit, where it must land, where the server has it
  };
  void identity_step(Pair& p, std::mt19937_64& rng, std::mt19937_64& server_rng, std::mt19937_64& mixed_rng,
                     int& count, IdentityOps& t, std::set<std::string>& written, std::string& log) {
    t.expect.clear();
    t.not_node.clear();
    t.edit.clear();
    const std::vector<std::string> items{"/X", "/X/a.txt", "/X/b.txt", "/Y", "/Y/a.txt", "/Y/b.txt",
                                         "/Z", "/Z/a.txt", "/f.txt",   "/g.txt"};
    if (t.base.empty()) {
      if (rng() % 2 != 0) return;
      t.base = "i" + std::to_string(++count);
      for (const auto& f : items) {
        if (!f.ends_with(".txt")) continue;
        log += "local write " + t.base + f + "\n";
        const std::string own_size = sizes_of_their_own_ ? std::string(&f - items.data(), '+') : std::string();
        p.put(t.base + f, lineages_.new_file(t.base + f + " " + std::to_string(count) + own_size));
      }
      return;
    }
    const std::string b = t.base;
    const Tree here = p.local();
    for (const auto& f : items) {
      if (!here.contains(b + f) || !p.rid(b + f)) {
        t.base.clear();
        return;
      }
    }
    t.base.clear();  // a new set next time: the checks below need fresh ids
    std::map<std::string, std::string> now_at;  // item -> where it is after
    std::vector<std::pair<std::string, std::string>> moves;
    std::string edited;
    // Drawn apart: now and then a folder and a file trade places instead.
    const auto shape = rng() % 5;
    switch (mixed_rng() % 6 == 0 ? 5 : shape) {
      case 5:
        moves = {{"/X", "/T"}, {"/f.txt", "/X"}, {"/T", "/f.txt"}};
        now_at = {{"/X", "/f.txt"}, {"/f.txt", "/X"}, {"/X/a.txt", "/f.txt/a.txt"}, {"/X/b.txt", "/f.txt/b.txt"}};
        edited = "/f.txt";
        break;
      case 0:
        moves = {{"/f.txt", "/T"}, {"/g.txt", "/f.txt"}, {"/T", "/g.txt"}};
        now_at = {{"/f.txt", "/g.txt"}, {"/g.txt", "/f.txt"}};
        edited = "/f.txt";
        break;
      case 1:
        moves = {{"/X", "/T"}, {"/Y", "/X"}, {"/T", "/Y"}};
        now_at = {{"/X", "/Y"}, {"/Y", "/X"}, {"/X/a.txt", "/Y/a.txt"}, {"/Y/a.txt", "/X/a.txt"},
                  {"/X/b.txt", "/Y/b.txt"}};
        edited = "/X/a.txt";
        break;
      case 2:
        moves = {{"/X", "/T"}, {"/Z", "/X"}, {"/Y", "/Z"}, {"/T", "/Y"}};
        now_at = {{"/X", "/Y"}, {"/Y", "/Z"}, {"/Z", "/X"}, {"/X/a.txt", "/Y/a.txt"}, {"/Z/a.txt", "/X/a.txt"}};
        edited = "/Z/a.txt";
        break;
      case 3:
        moves = {{"/g.txt", "/f.txt"}};
        now_at = {{"/g.txt", "/f.txt"}};
        edited = "/g.txt";
        break;
      default: {
        const auto z = p.rid(b + "/Z"), za = p.rid(b + "/Z/a.txt");
        log += "local delete " + b + "/Z\nlocal write " + b + "/W/a.txt\n";
        p.rm(b + "/Z");
        const std::string v = lineages_.new_file("w" + std::to_string(++count));
        p.put(b + "/W/a.txt", v);
        written.insert(v);
        t.not_node = {{b + "/W", z.value_or("")}, {b + "/W/a.txt", za.value_or("")}};
        return;
      }
    }
    for (const auto& [was, now] : now_at) t.expect.push_back({b + was, b + now, p.rid(b + was).value_or("")});
    for (const auto& [from, to] : moves) {
      log += "local move " + b + from + " " + b + to + "\n";
      if (std::filesystem::exists(p.at(b + to))) std::filesystem::remove(p.at(b + to));
      p.mv(b + from, b + to);
    }
    if (rng() % 2 == 0) {
      t.edit = lineages_.version_of(p.remote().at(b + edited), "ie" + std::to_string(++count));
      t.edit_at = b + now_at.at(edited);
      t.edit_was = b + edited;
      log += "remote write " + b + edited + " " + t.edit + "\n";
      p.rput(b + edited, t.edit);
      written.insert(t.edit);
    }
    if (rng() % 3 == 0) {
      // A round that set the node at the first destination aside and stopped
      // before its state was saved.
      const std::string first = b + now_at.begin()->second;
      log += "remote move " + first + " " + first + ".zelvane-moving-0badcafe (a stopped round)\n";
      p.rmv(first, first + ".zelvane-moving-0badcafe");
      return;
    }
    // Drawn apart, so that the histories above stay as they were: the
    // server moves a node of the swap or rotation meanwhile (renamed, into
    // a folder of its own, or a file of a swapped folder out of it). Its
    // move stands; the user's moves of the others go up.
    if (server_rng() % 2 != 0 || moves.size() < 3) return;
    std::vector<std::string> candidates;
    for (const auto& [was, _] : now_at) candidates.push_back(was);
    const std::string was = candidates[server_rng() % candidates.size()];
    const std::string to = server_rng() % 2 == 0 ? "/Q" + was : was.substr(0, was.rfind('/') + 1) + "s" +
                                                                    was.substr(was.rfind('/') + 1);
    log += "remote move " + b + was + " " + b + to + "\n";
    p.rmv(b + was, b + to);
    // Renamed in its folder, it stays in that folder's node, which follows
    // the user's move.
    std::string end_at = to;
    if (!to.starts_with("/Q")) {
      const std::string parent = was.substr(0, was.rfind('/'));
      if (const auto moved_parent = now_at.find(parent); moved_parent != now_at.end()) {
        end_at = moved_parent->second + to.substr(parent.size());
      }
    }
    for (auto& [old, now, _] : t.expect) {
      if (is_same_or_under(old, b + was)) now = b + end_at + old.substr(b.size() + was.size());
    }
    if (!t.edit.empty() && is_same_or_under(t.edit_was, b + was)) {
      t.edit_at = b + end_at + t.edit_was.substr(b.size() + was.size());
    }
  }

  void check_identity(Pair& p, const IdentityOps& t, const std::string& log) {
    // Unless the server deleted their folder in that step.
    const auto server_deleted = [&](const std::string& path) {
      return !server_deleted_.empty() && is_same_or_under(path, server_deleted_);
    };
    for (const auto& [was, now, id] : t.expect) {
      if (server_deleted(was) || server_deleted(now)) continue;
      EXPECT_EQ(p.rid(now), id) << now << " is not " << was << "'s node\n" << log;
    }
    for (const auto& [path, id] : t.not_node) EXPECT_NE(p.rid(path), id) << path << " took a removed node\n" << log;
    // The server's own deletion of the folder it edited in is by the server's
    // path: the user may have moved that folder anywhere.
    if (!t.edit.empty() && !server_deleted(t.edit_was)) {
      const Tree local = p.local();
      EXPECT_TRUE(local.contains(t.edit_at) && local.at(t.edit_at) == t.edit)
          << "the server edit is not in " << t.edit_at << "\n" << log;
    }
  }

  // After the round: each moved item's node went with it, unless the server
  // deleted the folder it was in during the step.
  void check_together(Pair& p, const MovedTogether& t, const std::string& log) {
    for (const auto& [was, now, id] : t.expect) {
      // A round whose state was not saved may have carried the move, so
      // the server may have deleted the folder by its new path too.
      if (!server_deleted_.empty() && (is_same_or_under(was, server_deleted_) || is_same_or_under(now, server_deleted_))) {
        continue;
      }
      EXPECT_EQ(p.rid(now), id) << now << " is not " << was << "'s node\n" << log;
    }
  }

  // The folder the server deleted in this step beside an item sync never
  // carries; empty when none.
  std::string server_deleted_;
  // The pairs live on a file system that takes only UTF-8 names and no links.
  bool names_only_utf8_ = false;
  // The identity steps' files are each of a size of its own.
  bool sizes_of_their_own_ = false;
  // The pairs' file system keeps identities (the test's own folder).
  bool identities_last_ = true;
  // Every content written is tagged with its file; no node may hold two.
  Lineages lineages_;
  // With the acts added last; off where a seed is to replay as it once
  // failed.
  bool new_acts_ = true;
  // The acts added last that run, as ZT_SYNC_ACTS lists them; unset, that
  // variable's (acts_on).
  std::string acts_;

  // A swap, a rotation or a rename over another among a side's files, made
  // through a temporary name as a user makes them, sometimes with the file
  // at the first destination edited after; gives the content written, if
  // any.
  std::optional<std::string> shuffle_step(Pair& p, std::mt19937_64& rng, int& counter, const std::string& side,
                                          std::string& log) {
    const Tree here = p.local();
    std::vector<std::string> files;
    for (const auto& path : kPaths) {
      if (here.contains(path) && here.at(path) != "/") files.push_back(path);
    }
    const auto kind = rng() % 3;
    if (files.size() < (kind == 1 ? 3u : 2u)) return std::nullopt;
    std::vector<std::string> picked;
    while (picked.size() < (kind == 1 ? 3u : 2u)) {
      const auto& f = files[rng() % files.size()];
      if (std::find(picked.begin(), picked.end(), f) == picked.end()) picked.push_back(f);
    }
    const std::string aside = "swap.part";
    std::vector<std::pair<std::string, std::string>> moves;
    if (kind == 0) {
      moves = {{picked[0], aside}, {picked[1], picked[0]}, {aside, picked[1]}};
    } else if (kind == 1) {
      moves = {{picked[0], aside}, {picked[1], picked[0]}, {picked[2], picked[1]}, {aside, picked[2]}};
    } else {
      moves = {{picked[0], picked[1]}};  // over the other
    }
    for (const auto& [from, to] : moves) {
      log += side + "move " + from + " " + to + (here.contains(to) && kind == 2 ? " (over it)" : "") + "\n";
      p.mv(from, to);
    }
    if (rng() % 2 != 0) return std::nullopt;
    const std::string edited = kind == 2 ? picked[1] : picked[0];
    const std::string v = lineages_.version_of(read_all(p.at(edited)), "v" + std::to_string(++counter));
    log += side + "write " + edited + " " + v + "\n";
    p.put(edited, v);
    return v;
  }

  // `cp -a`, as a file manager copies across devices: new identities, the
  // same contents and times.
  static void copy_tree(Pair& p, const std::string& from, const std::string& to) {
    const std::string cmd = "cp -a '" + p.at(from).string() + "' '" + p.at(to).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // A tree of its own (outside kPaths): made in one step; in a later one
  // two of its files swapped, then the tree moved by copying and removing,
  // twice (`cp -a P Q; rm -rf P; cp -a Q R; rm -rf Q`), maybe while the
  // server renames a folder of it. After the round each file the user made
  // is at the copy's place (none trashed or renamed for the user).
  struct CopiedTree {
    std::string base;                        // "c<n>" once made; empty when none
    std::map<std::string, std::string> now;  // path -> content, after the step
  };
  void copied_tree_step(Pair& p, std::mt19937_64& rng, int& count, CopiedTree& t, std::string& log) {
    t.now.clear();
    if (t.base.empty()) {
      if (rng() % 2 != 0) return;
      t.base = "c" + std::to_string(++count);
      for (const std::string f : {"/D/a.txt", "/D/b.txt", "/S/c.txt"}) {
        log += "local write " + t.base + f + "\n";
        p.put(t.base + f, lineages_.new_file(t.base + f));
      }
      return;
    }
    const std::string b = std::exchange(t.base, {});
    const Tree here = p.local();
    for (const std::string f : {"/D/a.txt", "/D/b.txt", "/S/c.txt"}) {
      if (!here.contains(b + f) || !p.rid(b + f)) return;
    }
    if (rng() % 2 != 0) return;
    log += "local move " + b + "/D/a.txt " + b + "/D/t, " + b + "/D/b.txt " + b + "/D/a.txt, " + b + "/D/t " + b +
           "/D/b.txt\n";
    p.mv(b + "/D/a.txt", b + "/D/t");
    p.mv(b + "/D/b.txt", b + "/D/a.txt");
    p.mv(b + "/D/t", b + "/D/b.txt");
    const std::string n = std::to_string(++count);
    const std::string q = "q" + n, r = "r" + n;
    log += "local cp -a " + b + " " + q + "; rm -rf " + b + "; cp -a " + q + " " + r + "; rm -rf " + q + "\n";
    copy_tree(p, b, q);
    p.rm(b);
    copy_tree(p, q, r);
    p.rm(q);
    if (rng() % 2 == 0) {
      log += "remote move " + b + "/S " + b + "/S2\n";
      p.rmv(b + "/S", b + "/S2");
    }
    for (const auto& [k, v] : p.local()) {
      if (is_same_or_under(k, r) && v != "/") t.now[k] = v;
    }
  }

  // A copy kept and the original edited beside a waiting server move: the
  // server deletes x.txt and renames a.txt to x.txt (the move waits, as
  // x.txt's place here holds the old file); the user runs `cp -a a.txt
  // keep.txt` and edits a.txt. After the round keep.txt is where the user
  // put it, holding what it held.
  struct KeptCopy {
    std::string base;                           // "k<n>" once made; empty when none
    std::string keep, kept;                     // the copy's path and content, after the step
  };
  void kept_copy_step(Pair& p, std::mt19937_64& rng, int& count, KeptCopy& t, std::set<std::string>& written,
                      std::string& log) {
    t.keep.clear();
    if (t.base.empty()) {
      if (rng() % 2 != 0) return;
      t.base = "k" + std::to_string(++count);
      for (const std::string f : {"/a.txt", "/x.txt"}) {
        log += "local write " + t.base + f + "\n";
        p.put(t.base + f, lineages_.new_file(t.base + f));
      }
      return;
    }
    const std::string b = std::exchange(t.base, {});
    const Tree here = p.local();
    if (!here.contains(b + "/a.txt") || !here.contains(b + "/x.txt") || !p.rid(b + "/a.txt") || !p.rid(b + "/x.txt")) {
      return;
    }
    log += "remote delete " + b + "/x.txt, remote move " + b + "/a.txt " + b + "/x.txt\n";
    p.rrm(b + "/x.txt");
    p.rmv(b + "/a.txt", b + "/x.txt");
    t.keep = b + "/keep.txt";
    log += "local cp -a " + b + "/a.txt " + t.keep + "\n";
    copy_tree(p, b + "/a.txt", t.keep);
    t.kept = read_all(p.at(t.keep));
    const std::string v = lineages_.version_of(t.kept, "ka" + std::to_string(++count));
    log += "local write " + b + "/a.txt " + v + "\n";
    p.put(b + "/a.txt", v);
    written.insert(v);
    written.insert(t.kept);
    (void)rng;
  }

  // A ring beside a server deletion: three synced files rotated here (a
  // rotation's set-aside names are the client's own) while the server
  // deletes one of them.
  void ring_beside_a_deletion(Pair& p, std::mt19937_64& rng, int& counter, std::set<std::string>& written,
                              std::string& log) {
    const Tree here = p.local(), there = p.remote();
    std::vector<std::string> files;
    for (const auto& path : kPaths) {
      if (here.contains(path) && here.at(path) != "/" && there.contains(path) && there.at(path) != "/") {
        files.push_back(path);
      }
    }
    if (files.size() < 3) return;
    std::shuffle(files.begin(), files.end(), rng);
    const std::string gone = files[rng() % 3];
    log += "local rotate " + files[0] + " " + files[1] + " " + files[2] + ", remote delete " + gone + "\n";
    p.mv(files[0], "ring.part");
    p.mv(files[1], files[0]);
    p.mv(files[2], files[1]);
    p.mv("ring.part", files[2]);
    p.rrm(gone);
    (void)counter;
    (void)written;
  }

  // A save racing a server edit: the server edits a synced file, and the
  // user saves it here as the round asks for its content.
  void save_racing_a_server_edit(Pair& p, std::mt19937_64& rng, int& counter, fake::VaultoKnobs& knobs,
                                 std::set<std::string>& written, std::shared_ptr<std::string> raced,
                                 std::string& raced_path, const std::set<std::string>& saved_there,
                                 std::string& log) {
    const Tree here = p.local(), there = p.remote();
    std::vector<std::string> files;
    for (const auto& path : kPaths) {
      // Not where the user saves during the round anyway: one save would
      // replace the other.
      if (saved_there.contains(path)) continue;
      if (here.contains(path) && here.at(path) != "/" && there.contains(path) && there.at(path) == here.at(path)) {
        files.push_back(path);
      }
    }
    if (files.empty()) return;
    const std::string path = files[rng() % files.size()];
    raced_path = path;
    const std::string edit = lineages_.version_of(there.at(path), "se" + std::to_string(++counter));
    const std::string save = lineages_.version_of(here.at(path), "ls" + std::to_string(++counter));
    log += "remote write " + path + " " + edit + ", local save " + save + " as it comes down\n";
    p.rput(path, edit);
    written.insert(edit);
    knobs.before_content = [at = p.at(path), save, raced, done = std::make_shared<bool>(false)] {
      if (std::exchange(*done, true)) return;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(at, ec)) return;
      std::ofstream out(at, std::ios::binary | std::ios::trunc);
      if (out << save << std::flush) *raced = save;
    };
  }

  // No name of the client's own reached the server (a node of it, live or
  // in its trash) or a device's folder; the histories' own stand-in for a
  // stopped round ("0badcafe") is the test's, not the client's.
  void check_own_names(const std::vector<const Pair*>& devices, const std::string& when, const std::string& log) {
    const auto own = [](std::string_view name) { return is_set_aside_name(name) && !name.ends_with("0badcafe"); };
    for (const auto& n : vaulto().nodes()) {
      EXPECT_FALSE(own(n.name)) << when << ": the server holds " << n.name << (n.trashed_at ? " in its trash" : "")
                                << "\n" << log;
    }
    for (const Pair* d : devices) {
      if (d == nullptr) continue;
      for (const auto& [k, _] : d->local()) {
        if (!within_aside(k)) continue;
        const std::string_view rest(k);
        EXPECT_TRUE(rest.find("0badcafe") != std::string_view::npos) << when << ": " << k << " reached "
                                                                     << d->root << "\n" << log;
      }
    }
  }

  // No node has ever held two files.
  void check_lineages(const std::string& when, const std::string& log) {
    const std::string two = lineages_.nodes_holding_two_files(vaulto().histories());
    EXPECT_TRUE(two.empty()) << when << ": " << two << log;
  }

  // The histories with the pairs on a mounted file system of the kind.
  void histories_on(test::Mount::Kind kind, std::uint64_t count, bool second = false) {
    if (const auto why = test::Mount::cannot_mount(kind); !why.empty()) GTEST_SKIP() << why;
    const auto fs = mount_pairs(kind);
    if (!fs) return;
    const std::uint64_t first = env_number("ZT_SYNC_SEED", 1);
    const std::uint64_t histories = env_number("ZT_SYNC_HISTORIES", count);
    for (std::uint64_t seed = first; seed < first + histories && !HasFailure(); ++seed) history(seed, true, second);
  }

  // The pairs on a new mount of the kind, where identities tell nothing;
  // none (and a failure) when it cannot be made.
  std::optional<test::Mount> mount_pairs(test::Mount::Kind kind) {
    std::string error;
    auto fs = test::Mount::make(kind, dir.path() / "mount", error);
    EXPECT_TRUE(fs) << error;
    if (!fs) return fs;
    pair_folder = fs->path();
    names_only_utf8_ = kind == test::Mount::Kind::FuseExfat;
    identities_last_ = false;
    // Without lasting identities only a size or a time tells a swapped file
    // from the one that was there, short of reading every file each round:
    // exFAT keeps times in 2-second steps and files written in one clock
    // tick share a time everywhere, so the identity steps give each item a
    // size of its own there.
    sizes_of_their_own_ = true;
    return fs;
  }

  // The histories of the given seeds with the pairs on a mounted file
  // system of the kind.
  void seeds_on(test::Mount::Kind kind, std::initializer_list<std::uint64_t> seeds, bool second) {
    if (const auto why = test::Mount::cannot_mount(kind); !why.empty()) GTEST_SKIP() << why;
    const auto fs = mount_pairs(kind);
    if (!fs) return;
    for (const auto seed : seeds) {
      if (HasFailure()) return;
      history(seed, true, second);
    }
  }

  static bool within_any_of(const std::string& k, const std::array<std::string, 2>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return is_same_or_under(k, f); });
  }

  // After the round: no node of one went to the other's place, and the edit
  // made in the first never landed in the second.
  void check_alike_folders(Pair& p, const AlikeFolders& f, const Tree& local, const std::string& log) {
    if (f.to[0].empty()) return;
    for (int i = 0; i < 2; ++i) {
      for (const auto& [rel, other] : f.ids[1 - i]) {
        EXPECT_NE(p.rid(f.to[i] + rel), other) << f.to[i] + rel << " took the other folder's node\n" << log;
      }
    }
    if (!f.edit.empty()) {
      const std::string second = f.to[1] + "/a.txt";
      EXPECT_FALSE(local.contains(second) && local.at(second) == f.edit) << "the edit went to " << second << "\n" << log;
      EXPECT_FALSE(p.remote().contains(second) && p.remote().at(second) == f.edit)
          << "the edit went to " << second << "\n" << log;
    }
  }

  // One history's state across its steps. Each of its random sequences is
  // drawn apart from the others, so that adding draws to one kept the
  // histories of the seeds before as they were.
  struct History {
    History(std::uint64_t seed, bool with_identities, Pair& first, Pair* second)
        : identities(with_identities),
          p(first),
          other(second),
          rng(seed),
          wait_rng(seed ^ 0x5bd1e995u),
          keep_rng(seed ^ 0x9e3779b97f4a7c15u),
          foreign_rng(seed ^ 0xc2b2ae3d27d4eb4fu),
          foreign_dir_rng(seed ^ 0x165667b19e3779f9u),
          alike_rng(seed ^ 0x27d4eb2f165667c5u),
          together_rng(seed ^ 0x85ebca6b4f1bbcdcu),
          identity_rng(seed ^ 0x94d049bb133111ebu),
          server_move_rng(seed ^ 0x3c6ef372fe94f82bu),
          mixed_rng(seed ^ 0xa54ff53a5f1d36f1u),
          second_rng(seed ^ 0x2545f4914f6cdd1du),
          acts_rng(seed ^ 0x61c8864680b583ebu),
          upkill_rng(seed ^ 0xd6e8feb86659fd93u) {}

    const bool identities;  // with the identity steps
    Pair& p;
    Pair* other;  // the second device, if any
    std::mt19937_64 rng, wait_rng, keep_rng, foreign_rng, foreign_dir_rng, alike_rng, together_rng, identity_rng,
        server_move_rng, mixed_rng, second_rng;
    // The acts added last (copied trees, kept copies, kills, saves racing
    // server edits, rings beside a server deletion): drawn from a stream of
    // their own and only where `new_acts` holds, so that the seeds listed as
    // once failing replay as they did.
    std::mt19937_64 acts_rng;
    // Rounds killed after their uploads: a stream of their own, so that the
    // acts before them draw as they did.
    std::mt19937_64 upkill_rng;
    bool new_acts = true;
    int acts = 0, upkills = 0;
    CopiedTree copied;
    KeptCopy kept_copy;
    std::string log;  // every operation so far, for a failure's message
    // Counters that make each content or name written its own.
    int counter = 0, waits = 0, kept = 0, foreign = 0, foreign_dirs = 0, alike_count = 0, together_count = 0,
        identity_count = 0;
    AlikeFolders alike;
    MovedTogether together;
    IdentityOps identity;
    // Each side as the last round left it.
    Lineages::Synced synced, synced_other;
    // This device's folder as each round since that ran to its end but
    // saved no state left it.
    std::vector<Lineages::Synced> left_by_killed_rounds;
    // Each view of this device's folder the next round may take for the
    // last synced one: what it saved, or, as far as their notes prove it,
    // what the rounds since left.
    std::vector<Lineages::Synced> synced_views() const {
      std::vector<Lineages::Synced> out{synced};
      out.insert(out.end(), left_by_killed_rounds.begin(), left_by_killed_rounds.end());
      return out;
    }
  };

  // One step's state: what its operations wrote and armed, and the sides as
  // they were before its round.
  struct Step {
    std::set<std::string> written;
    std::string foreign_file, foreign_folder;  // names that are not UTF-8, put first
    std::string never_carried;                 // in a folder the server deleted
    std::shared_ptr<std::string> saved = std::make_shared<std::string>();  // during an upload
    std::string saved_path;
    fake::VaultoKnobs knobs;
    std::shared_ptr<std::string> waited = std::make_shared<std::string>();  // while the round waits
    std::string waited_path;
    std::function<void()> meanwhile;
    Tree before_local, before_remote, before_other;
    std::set<std::string> must_survive;
    Lineages::Synced as_found;
    bool kill_at_aside = false;               // the round is killed as a file is aside
    std::shared_ptr<std::string> raced = std::make_shared<std::string>();  // saved as a server edit comes down
    std::string raced_path;
    std::vector<std::string> sent_before_a_kill;  // contents the upkill act's killed round sent up
    // This step's versions on the server after a round killed before its
    // state was saved: the user may edit over them before the next round.
    std::set<std::string> reached_the_server;
  };

  // The first device's user: items beside synced ones, the folder and
  // identity steps, four random operations on either side, and with a
  // second device a swap, rotation or rename over.
  void first_device_changes(History& h, Step& s) {
    auto& p = h.p;
    auto& log = h.log;
    if (h.foreign_rng() % 3 == 0 && !names_only_utf8_) {
      s.foreign_file = foreign_name_in_a_folder(p, h.foreign_rng, h.foreign, log);
    }
    if (h.foreign_dir_rng() % 3 == 0 && !names_only_utf8_) {
      s.foreign_folder = foreign_folder_in_a_folder(p, h.foreign_dir_rng, h.foreign_dirs, log);
    }
    alike_folders_step(p, h.alike_rng, h.alike_count, h.alike, s.written, log);
    server_deleted_.clear();
    together_step(p, h.together_rng, h.together_count, h.together, log);
    if (h.identities) {
      identity_step(p, h.identity_rng, h.server_move_rng, h.mixed_rng, h.identity_count, h.identity, s.written, log);
    }
    for (int i = 0; i < 4; ++i) {
      if (auto v = step(p, h.rng() % 2 == 0, h.rng, h.counter, log)) s.written.insert(*v);
    }
    if (h.other != nullptr) {
      if (auto v = shuffle_step(p, h.second_rng, h.counter, "local ", log)) s.written.insert(*v);
    }
    if (h.new_acts) new_acts(h, s);
  }

  // The acts added last, each drawn from the history's own stream for them.
  void new_acts(History& h, Step& s) {
    auto& p = h.p;
    auto& rng = h.acts_rng;
    if (acts_on("unsaved") && rng() % 4 == 0) unsaved_round(h, s);
    if (HasFatalFailure()) return;
    if (acts_on("upkill") && h.upkill_rng() % 4 == 0) upload_killed_round(h, s);
    if (HasFatalFailure()) return;
    if (acts_on("copied")) copied_tree_step(p, rng, h.acts, h.copied, h.log);
    if (acts_on("kept")) kept_copy_step(p, rng, h.acts, h.kept_copy, s.written, h.log);
    if (acts_on("ring") && rng() % 4 == 0) ring_beside_a_deletion(p, rng, h.counter, s.written, h.log);
    s.kill_at_aside = acts_on("kill") && rng() % 3 == 0;
  }

  // Which of the acts added last run: ZT_SYNC_ACTS lists them (unsaved,
  // upkill, copied, kept, ring, kill, race; comma-separated, or "all"), so a scan
  // can look at one kind of fault at a time. Unset, every act runs.
  bool acts_on(std::string_view act) const {
    const char* v = acts_.empty() ? std::getenv("ZT_SYNC_ACTS") : acts_.c_str();
    const std::string chosen = v == nullptr || *v == '\0' ? "all" : v;
    if (chosen == "all") return true;
    const std::string list = "," + chosen + ",";
    return list.find("," + std::string(act) + ",") != std::string::npos;
  }

  // A synced file renamed here and a round whose moves reach the server but
  // whose state is never saved (the program killed at its end), then a
  // swap, rotation or rename over here: the next round must know the move
  // as done.
  void unsaved_round(History& h, Step& s) {
    auto& p = h.p;
    std::vector<std::string> files;
    const Tree here = p.local(), there = p.remote();
    for (const auto& path : kPaths) {
      if (here.contains(path) && here.at(path) != "/" && there.contains(path)) files.push_back(path);
    }
    if (files.empty()) return;
    const std::string from = files[h.acts_rng() % files.size()];
    const std::string to = from + ".renamed" + std::to_string(++h.acts);
    h.log += "local move " + from + " " + to + "\nround, killed before its state was saved\n";
    p.mv(from, to);
    // As before any round: what sync may rightly take for a save by rename.
    lineages_.saves_by_rename(h.synced_views(), Lineages::synced(p.root, p.local(), identities_last_), identities_last_);
    round_killed_at_its_end(h);
    if (HasFatalFailure()) return;
    check_lineages("after the unsaved round", h.log);
    note_what_reached_the_server(p, s);
    if (auto v = shuffle_step(p, h.acts_rng, h.counter, "local ", h.log)) s.written.insert(*v);
  }

  // A round that runs to its end but whose state is never saved (the
  // program killed there). Both sides then hold what it carried, and its
  // notes tell the next round so where they prove it: a new file saved by
  // rename over the file of a place it synced is the save sync may rightly
  // take it for, as over any synced place (node_lineages.hpp).
  void round_killed_at_its_end(History& h) {
    auto& p = h.p;
    const PairState before = p.state;
    const auto r = p.round();
    ASSERT_TRUE(r) << r.error().text() << "\n" << h.log;
    p.state = before;
    h.left_by_killed_rounds.push_back(Lineages::synced(p.root, p.local(), identities_last_));
  }

  static void note_what_reached_the_server(const Pair& p, Step& s) {
    for (const auto& [_, content] : p.remote()) {
      if (s.written.contains(content)) s.reached_the_server.insert(content);
    }
  }

  // Whether some node of the server, live or trashed, ever held the
  // content.
  bool in_a_node_history(const std::string& v) {
    const std::string sha = core::to_hex(core::sha256(v));
    for (const auto& [_, versions] : vaulto().histories()) {
      for (const auto& version : versions) {
        if (version.sha256 == sha) return true;
      }
    }
    return false;
  }

  // A round whose new file, new version or new folder reaches the server
  // but whose state is never saved (the program killed at its end), then
  // the new file renamed over a synced one, the edited file renamed, or the
  // new folder renamed: the next round must know what it sent, or the
  // content goes up again as a second node.
  void upload_killed_round(History& h, Step& s) {
    auto& p = h.p;
    auto& rng = h.upkill_rng;
    const Tree here = p.local(), there = p.remote();
    // Synced files whose content no step wrote now: a rename over one
    // discards only what a node's history keeps.
    std::vector<std::string> files;
    for (const auto& path : kPaths) {
      if (here.contains(path) && here.at(path) != "/" && there.contains(path) && there.at(path) == here.at(path) &&
          !s.written.contains(here.at(path))) {
        files.push_back(path);
      }
    }
    const std::string n = std::to_string(++h.upkills);
    std::string from, to;
    switch (rng() % 3) {
      case 0: {  // a new file
        if (files.empty()) return;
        from = "new" + n;
        to = files[rng() % files.size()];
        const std::string v = lineages_.new_file("u" + n);
        h.log += "local write " + from + " " + v + "\n";
        p.put(from, v);
        s.written.insert(v);
        s.sent_before_a_kill.push_back(v);
        break;
      }
      case 1: {  // a new version
        if (files.empty()) return;
        from = files[rng() % files.size()];
        to = from + ".edited" + n;
        const std::string v = lineages_.version_of(here.at(from), "u" + n);
        h.log += "local write " + from + " " + v + "\n";
        p.put(from, v);
        s.written.insert(v);
        s.sent_before_a_kill.push_back(v);
        break;
      }
      default: {  // a new folder with a new file
        from = "newdir" + n;
        to = from + ".renamed";
        const std::string v = lineages_.new_file("u" + n);
        h.log += "local mkdir " + from + "\nlocal write " + from + "/f " + v + "\n";
        p.mkdir(from);
        p.put(from + "/f", v);
        s.written.insert(v);
        s.sent_before_a_kill.push_back(v);
      }
    }
    h.log += "round, killed before its state was saved\n";
    lineages_.saves_by_rename(h.synced_views(), Lineages::synced(p.root, p.local(), identities_last_), identities_last_);
    round_killed_at_its_end(h);
    if (HasFatalFailure()) return;
    check_lineages("after the round killed after its uploads", h.log);
    note_what_reached_the_server(p, s);
    h.log += "local move " + from + " " + to + "\n";
    p.mv(from, to);
  }

  // The second device's user, before either device syncs: two random
  // operations and a swap, rotation or rename over of its own.
  void second_device_changes(History& h, Step& s) {
    if (h.other == nullptr) return;
    for (int i = 0; i < 2; ++i) {
      if (auto v = step(*h.other, true, h.second_rng, h.counter, h.log, "second ")) s.written.insert(*v);
    }
    if (auto v = shuffle_step(*h.other, h.second_rng, h.counter, "second ", h.log)) s.written.insert(*v);
  }

  // What happens around the round: the server deletes a folder holding
  // what sync never carries, and the user saves during an upload or while
  // the round waits for the server.
  void changes_around_the_round(History& h, Step& s) {
    if (h.keep_rng() % 3 == 0) s.never_carried = uncarried_in_deleted_folder(h.p, h.keep_rng, h.kept, h.log);
    if (h.rng() % 3 == 0) s.knobs = save_during_round(h.p, h.rng, h.counter, h.log, s.saved, s.saved_path);
    if (h.wait_rng() % 3 == 0) {
      s.meanwhile = save_while_waiting(h.p, h.wait_rng, h.waits, h.log, s.waited, s.waited_path);
    }
    if (h.new_acts && acts_on("race") && h.acts_rng() % 4 == 0) {
      save_racing_a_server_edit(h.p, h.acts_rng, h.counter, s.knobs, s.written, s.raced, s.raced_path,
                                {s.saved_path, s.waited_path}, h.log);
    }
  }

  // The sides before the round: only what is still there must survive (a
  // user may overwrite or delete their own fresh edit before the round), and
  // what the user saved by rename since the last round is known as such.
  void before_the_round(History& h, Step& s) {
    s.before_local = h.p.local();
    s.before_remote = h.p.remote();
    s.before_other = h.other != nullptr ? h.other->local() : Tree{};
    for (const auto& v : s.written) {
      if (kept_versions(s.before_local, v) || kept_versions(s.before_remote, v) || kept_versions(s.before_other, v)) {
        s.must_survive.insert(v);
      }
    }
    s.as_found = Lineages::synced(h.p.root, s.before_local, identities_last_);
    lineages_.saves_by_rename(h.synced_views(), s.as_found, identities_last_);
    if (h.other != nullptr) {
      lineages_.saves_by_rename(h.synced_other, Lineages::synced(h.other->root, s.before_other, identities_last_),
                                identities_last_);
    }
  }

  // The first device's round with the saves armed, then the second
  // device's; no node may hold two files after either.
  void the_rounds(History& h, Step& s) {
    auto& log = h.log;
    log += "round\n";
    std::expected<RoundStats, SyncError> r;
    // Killed the moment a file is aside: nothing of the round is saved, and
    // the program's next start runs the round again.
    struct Killed {};
    const PairState unsaved = h.p.state;
    if (s.kill_at_aside) h.p.aside_step = [](std::string_view) { throw Killed{}; };
    try {
      if (s.meanwhile) {
        r = h.p.round_after_walk(s.meanwhile, std::move(s.knobs));
      } else {
        vaulto().set_knobs(std::move(s.knobs));
        r = h.p.round();
        vaulto().set_knobs({});
      }
    } catch (const Killed&) {
      vaulto().set_knobs({});
      h.p.aside_step = nullptr;
      h.p.state = unsaved;
      log += "killed with a file aside; started again\n";
      check_lineages("after the kill", log);
      r = h.p.round();
    }
    h.p.aside_step = nullptr;
    if (!s.saved->empty()) s.must_survive.insert(*s.saved);
    if (!s.raced->empty()) {
      // What both sides held there, written in this step, was replaced by
      // the user's save here and the collaborator's edit there: the node's
      // history keeps it, as it keeps any version edited over.
      if (const auto it = s.before_local.find(s.raced_path); it != s.before_local.end()) {
        s.must_survive.erase(it->second);
      }
      s.must_survive.insert(*s.raced);
    }
    if (!s.waited->empty()) {
      // The user's own save replaced what was there, and a save during an
      // upload of the same file replaces this one in turn.
      if (const auto it = s.before_local.find(s.waited_path); it != s.before_local.end()) {
        s.must_survive.erase(it->second);
      }
      if (s.saved->empty() || s.saved_path != s.waited_path) s.must_survive.insert(*s.waited);
    }
    ASSERT_TRUE(r) << r.error().text() << "\n" << log;
    EXPECT_TRUE(r->errors.empty()) << r->errors.front() << "\n" << log;
    // A file saved while the round waited, where a synced one had gone,
    // is as much a save by rename as one saved before.
    if (!s.waited->empty() && !s.before_local.contains(s.waited_path)) {
      auto then = s.as_found;
      then.tree[s.waited_path] = *s.waited;
      then.ids[s.waited_path] = {0, 0, -1};  // no item seen before
      lineages_.saves_by_rename(h.synced_views(), then, identities_last_);
    }
    check_lineages("after the round", log);
    check_own_names({&h.p, h.other}, "after the round", log);
    // What a killed round sent up is known to the next: a content the user
    // has once goes up once.
    const Tree remote = h.p.remote();
    for (const auto& v : s.sent_before_a_kill) {
      EXPECT_LE(copies_of(remote, v), std::max<std::size_t>(1, copies_of(s.before_local, v)))
          << v.substr(0, 16) << " lives in two nodes\n" << log;
    }
    if (h.other != nullptr) {
      log += "round of the second device\n";
      const auto second = h.other->round();
      ASSERT_TRUE(second) << second.error().text() << "\n" << log;
      EXPECT_TRUE(second->errors.empty()) << second->errors.front() << "\n" << log;
      check_lineages("after the second device's round", log);
      check_own_names({&h.p, h.other}, "after the second device's round", log);
    }
  }

  // After the rounds: every version that must survive is on a side or in a
  // trash, each step's items and nodes are where they went, and what sync
  // never carries stayed.
  void check_the_step(History& h, const Step& s) {
    auto& p = h.p;
    const auto& log = h.log;
    const Tree after_local = p.local(), after_remote = p.remote(), trash = p.trash();
    const Tree after_other = h.other != nullptr ? h.other->local() : Tree{};
    const Tree trash_other = h.other != nullptr ? h.other->trash() : Tree{};
    for (const auto& v : s.must_survive) {
      // What a killed round sent up and the user then edited over is kept
      // in its node's history, as any version edited over is.
      EXPECT_TRUE(kept_versions(after_local, v) || kept_versions(after_remote, v) || kept_versions(trash, v) ||
                  kept_versions(after_other, v) || kept_versions(trash_other, v) ||
                  (s.reached_the_server.contains(v) && in_a_node_history(v)))
          << v.substr(0, 16) << " lost\n" << log;
    }
    check_alike_folders(p, h.alike, after_local, log);
    // What the user made by copying stays where they put it. The server's
    // own edit of that very item may come down into it (the copy is proven
    // that item by its bytes, and its bytes stay in the node's history):
    // then the place holds a later version of the same lineage that the
    // server holds too.
    const auto server_holds = [&](const std::string& content) {
      return std::ranges::any_of(after_remote, [&](const auto& e) { return e.second == content; });
    };
    for (const auto& [path, content] : h.copied.now) {
      const bool there = after_local.contains(path);
      const bool same = there && after_local.at(path) == content;
      const bool server_edit = there && !Lineages::tag(content).empty() &&
                               Lineages::tag(after_local.at(path)) == Lineages::tag(content) &&
                               server_holds(after_local.at(path));
      EXPECT_TRUE(same || server_edit) << path << " is not where the user copied it\n" << log;
    }
    if (!h.kept_copy.keep.empty()) {
      EXPECT_TRUE(after_local.contains(h.kept_copy.keep) && after_local.at(h.kept_copy.keep) == h.kept_copy.kept)
          << h.kept_copy.keep << " is not where the user copied it\n" << log;
    }
    check_together(p, h.together, log);
    if (h.identities) check_identity(p, h.identity, log);
    if (!s.never_carried.empty()) {
      EXPECT_TRUE(kept_versions(after_local, s.never_carried)) << s.never_carried << " left the folder\n" << log;
    }
    // Unless the user's own steps deleted it.
    for (const auto& v : {s.foreign_file, s.foreign_folder}) {
      if (!v.empty() && kept_versions(s.before_local, v)) {
        EXPECT_TRUE(kept_versions(after_local, v)) << v << " left its folder\n" << log;
      }
    }
  }

  // A few quiet rounds later both devices agree with the server, and one
  // more round has nothing to do.
  void converge(History& h) {
    auto& p = h.p;
    Pair* other = h.other;
    const auto& log = h.log;
    // Conflict copies and restored items may take one more round to
    // cross, and one more to reach the other device.
    const auto converged = [&](const Pair& d) { return carried(d.local(), d.remote(), d.state.entries); };
    const auto agree = [&] {
      return converged(p) == p.remote() && (other == nullptr || converged(*other) == p.remote());
    };
    for (int quiet = 0; quiet < (other != nullptr ? 4 : 3) && !agree(); ++quiet) {
      p.ok();
      if (other != nullptr) other->ok();
      check_lineages("after a quiet round", log);
    }
    ASSERT_EQ(shown(converged(p)), shown(p.remote())) << log;
    if (other != nullptr) {
      ASSERT_EQ(shown(converged(*other)), shown(p.remote())) << "the second device\n" << log;
    }
    for (Pair* d : {&p, other}) {
      if (d == nullptr) continue;
      const auto q = d->ok();
      EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_local + q.deleted_remote + q.skipped, 0u)
          << "up " << q.uploaded << " down " << q.downloaded << " moved " << q.moved << " deleted here "
          << q.deleted_local << " there " << q.deleted_remote << " skipped " << q.skipped
          << (d == other ? " on the second device" : "") << "\n"
          << log;
    }
    check_lineages("after the quiet rounds", log);
  }

  // What the next step starts from: the steps' own paths in the log (so a
  // failure shows it), each side as synced, and a new pair of alike folders
  // where the steps moved or deleted one.
  void after_the_step(History& h) {
    auto& p = h.p;
    h.log += "synced:";
    const Tree remote = p.remote();
    for (const auto& path : kPaths) {
      if (const auto it = remote.find(path); it != remote.end()) h.log += " " + path + "=" + it->second.substr(0, 16);
    }
    h.log += "\n";
    h.synced = Lineages::synced(p.root, p.local(), identities_last_);
    h.left_by_killed_rounds.clear();
    if (h.other != nullptr) h.synced_other = Lineages::synced(h.other->root, h.other->local(), identities_last_);
    const Tree now = p.local();
    for (const auto& folder : h.alike.at) {
      if (!folder.empty() && !(now.contains(folder) && now.at(folder) == "/")) h.alike.at = {};
    }
  }

  // One history of five steps of four operations, each followed by a round;
  // with a second device, that device's user makes changes of their own
  // before either syncs, and it syncs after the first.
  void history(std::uint64_t seed, bool identities = false, bool second = false) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with ZT_SYNC_SEED=" + std::to_string(seed) +
                 " ZT_SYNC_HISTORIES=1)");
    start_afresh();
    lineages_ = {};
    // The round's clock stays an hour ahead of the file times, however long
    // the run: a file written now must never look busy to it.
    clock.set_now(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                  std::chrono::hours(1));
    auto& p = pair();
    p.config.rules = {*parse_ignore_rule("*.tmp")};
    Pair* other = nullptr;
    if (second) {
      other = &second_device(p);
      other->config.rules = p.config.rules;
    }
    History h(seed, identities, p, other);
    h.new_acts = new_acts_;
    for (int round = 0; round < 5; ++round) {
      Step s;
      first_device_changes(h, s);
      second_device_changes(h, s);
      changes_around_the_round(h, s);
      before_the_round(h, s);
      the_rounds(h, s);
      if (HasFatalFailure()) return;
      check_the_step(h, s);
      converge(h);
      if (HasFatalFailure()) return;
      after_the_step(h);
      if (HasFailure()) return;
    }
  }
};

TEST_F(RandomHistories, NoVersionIsLostAndBothSidesConverge) {
  const std::uint64_t first = env_number("ZT_SYNC_SEED", 1);
  const std::uint64_t histories = env_number("ZT_SYNC_HISTORIES", 12);
  for (std::uint64_t seed = first; seed < first + histories && !HasFailure(); ++seed) history(seed);
}

// The same histories with items the disk tells apart only by their identity:
// inodes given again, swaps, rotations and renames over another item.
TEST_F(RandomHistories, InodesGivenAgainAndSwapsKeepEachItemItsOwn) {
  const std::uint64_t first = env_number("ZT_SYNC_SEED", 1);
  const std::uint64_t histories = env_number("ZT_SYNC_HISTORIES", 12);
  for (std::uint64_t seed = first; seed < first + histories && !HasFailure(); ++seed) history(seed, true);
}

// The same on file systems whose inodes say nothing lasting: exFAT through
// FUSE (node ids per mount) and overlayfs.
TEST_F(RandomHistories, OnAFuseVolume) { histories_on(test::Mount::Kind::FuseExfat, 4); }
TEST_F(RandomHistories, OnAnOverlay) { histories_on(test::Mount::Kind::Overlay, 4); }

// The same with a second device syncing the same folder, whose user swaps,
// rotates, renames over and edits its files before either device syncs, as
// the first device's user does too: on the test's own folder, where
// identities last, on exFAT through FUSE and on an overlay, where they do
// not.
TEST_F(RandomHistories, WithASecondDevice) {
  const std::uint64_t first = env_number("ZT_SYNC_SEED", 1);
  const std::uint64_t histories = env_number("ZT_SYNC_HISTORIES", 8);
  for (std::uint64_t seed = first; seed < first + histories && !HasFailure(); ++seed) history(seed, true, true);
}
TEST_F(RandomHistories, WithASecondDeviceOnAFuseVolume) { histories_on(test::Mount::Kind::FuseExfat, 4, true); }
TEST_F(RandomHistories, WithASecondDeviceOnAnOverlay) { histories_on(test::Mount::Kind::Overlay, 4, true); }

// Histories that once failed: a file trashed and then, within the same
// second, an item below a folder of the same name; with a second device, a
// folder kept here for what sync never carries that the other device made
// again.
TEST_F(RandomHistories, SeedsThatOnceFailed) {
  new_acts_ = false;
  for (const std::uint64_t seed : {1724u, 2008u, 2046u}) {
    history(seed);
    if (HasFailure()) return;
  }
  for (const std::uint64_t seed : {254u}) {
    history(seed, true, true);
    if (HasFailure()) return;
  }
}

// Histories that once failed where identities tell nothing: a content kept
// twice as a conflict copy beside the node the server moved, a file moved
// onto a place the server had just made a node at, a rotation through a
// place another device's move claimed, two synced files of one content, a
// file rotated into a folder read as another folder swapped there, a swap
// refused beside another device's moves whose content then lived twice, a
// node sent onto the place of one the server deleted, whose bytes were then
// forgotten, a file moved into a folder the server made a file, whose node
// the server had moved, kept twice with the folder's conflict copy, a
// node another device moved onto a place still taken here, whose file this
// device had swapped with a new one, kept twice as that new file, a file
// rotated through folders that looked swapped, whose node then took the
// saved file at its place, a file whose node a rename over deleted, later
// taken as the version of another node, a folder that gave way to the
// server's file keeping that file's bytes as a second node, a file moved
// where the server made a folder kept beside it as a conflict copy while
// its node's server move waited.
TEST_F(RandomHistories, SeedsThatOnceFailedOnAnOverlay) {
  new_acts_ = false;
  seeds_on(test::Mount::Kind::Overlay, {22}, false);
  seeds_on(test::Mount::Kind::Overlay,
           {9, 20, 28, 33, 35, 38, 42, 44, 46, 74, 97, 101, 108, 112, 120, 127, 227, 328, 353, 378}, true);
}
// Histories with every act that once failed where identities tell nothing:
// a round killed after it sent up a new version, its file then renamed,
// whose new node was made at a place the round's own move left, or over a
// file whose node the round deleted, came down again beside the renamed
// file. On the own folder with a second device: a file renamed over another
// while the server deleted its node, sent up as new by a round then killed,
// whose deleted node's base still claimed its identity; a node the server
// moved, fetched anew at its new place by a killed round, whose old base
// kept the place. On the own folder alone: a server's move carried by a
// killed round, the user's edit sent by a second one killed too, then the
// file renamed, which went up again as a second node. Where identities tell
// nothing, without a second device: a server move carried and a node
// brought down by a killed round, then three files rotated; the round after
// brought that node down again before it judged the file holding its bytes
// at the moved node's place, and took them for that node's version.
TEST_F(RandomHistories, SeedsThatOnceFailedWithEveryAct) {
  acts_ = "all";
  // The own folder first: a kind that cannot be mounted skips what follows.
  for (const std::uint64_t seed : {151u, 192u, 236u}) {
    history(seed, true, true);
    if (HasFailure()) return;
  }
  history(611, true, false);
  if (HasFailure()) return;
  seeds_on(test::Mount::Kind::Overlay, {6, 8, 77}, true);
  seeds_on(test::Mount::Kind::Overlay, {539}, false);
  seeds_on(test::Mount::Kind::FuseExfat, {6, 8}, true);
  seeds_on(test::Mount::Kind::FuseExfat, {539}, false);
}

// On exFAT a history's files land in 2-second time steps as the machine's
// pace has it, so two files of one size may share a time in one run and not
// in the next, and one of them be recorded within its step: seeds 20 and 50
// of the second device's swapped such files. With the default acts, seed
// 403's second device rotated two such files while the server moved another
// node onto the first one's place: the file at the second place passed by
// its stat for that place's own (whenever the two shared a step, most runs).
TEST_F(RandomHistories, SeedsThatOnceFailedOnAFuseVolume) {
  new_acts_ = false;
  seeds_on(test::Mount::Kind::FuseExfat, {22}, false);
  seeds_on(test::Mount::Kind::FuseExfat, {20, 42, 44, 46, 50, 74, 227, 328}, true);
  if (HasFailure()) return;
  new_acts_ = true;
  acts_ = "unsaved,ring,kill,race";
  seeds_on(test::Mount::Kind::FuseExfat, {403}, true);
}

}  // namespace
}  // namespace zelvane::sync::testing
