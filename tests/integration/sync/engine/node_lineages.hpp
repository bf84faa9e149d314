#pragma once
// Whether a node of the fake Vaulto ever held two files. Every content a test
// writes starts with the tag of the file it belongs to ("[L00007]" for the
// seventh file a test made): a new file gets a tag of its own, an edit keeps
// the tag of what it edits, wherever the file has gone meanwhile. A node
// whose history holds two tags took another file's bytes.
//
// One case is no fault and is declared so before each round: a new file put
// where a synced file was, once that file is gone, is what an editor's save
// by rename looks like, and sync rightly takes it for that file. "Gone" is
// what the file system can tell: where identities last, no item has the
// synced file's identity and the new one is no synced item's; where they do
// not, no item holds the synced file's bytes and the new one holds no synced
// item's bytes (a file moved over another and edited there cannot be told
// from a save then).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fake_tarsel/vaulto.hpp"

namespace zelvane::sync::testing {

class Lineages {
 public:
  // path -> content, "/" for a folder, "-> target" for a link.
  using Tree = std::map<std::string, std::string>;

  // Who an item is on the disk: device, inode and the inode's generation
  // (which changes when ext4 hands a freed inode out again).
  using FileId = std::tuple<std::uint64_t, std::uint64_t, long>;

  // A side's files as the last round left them.
  struct Synced {
    Tree tree;
    std::map<std::string, FileId> ids;  // file path -> identity; empty where identities do not last
    std::filesystem::path root;
  };

  // The content of a new file: a tag of its own, then `what`.
  std::string new_file(std::string_view what) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "[L%05d]", ++made_);
    return tag + std::string(what);
  }
  // The content of a new version of the file now holding `now`; a new file
  // when `now` has no tag.
  std::string version_of(std::string_view now, std::string_view what) {
    const auto t = tag(now);
    return t.empty() ? new_file(what) : t + std::string(what);
  }
  // The tag at the start of a content; empty when it has none.
  static std::string tag(std::string_view content) {
    if (content.size() < 8 || content[0] != '[' || content[1] != 'L' || content[7] != ']') return {};
    return std::string(content.substr(0, 8));
  }

  // The side's files now, with their identities when `lasting`.
  static Synced synced(const std::filesystem::path& root, const Tree& tree, bool lasting) {
    Synced s{tree, {}, root};
    if (!lasting) return s;
    for (const auto& [path, content] : tree) {
      if (is_file(content)) {
        if (const auto id = file_id(root / path)) s.ids[path] = *id;
      }
    }
    return s;
  }

  // Before a round: each new file at a synced file's place that sync may
  // rightly take for that file saved by rename is declared that file.
  // `now` is the side as the round will find it; `befores` each side the
  // round may take for the last synced one (after a round that ran to its
  // end but saved no state, both the saved one and what that round left:
  // the round after knows the latter only as far as its notes prove it).
  void saves_by_rename(const Synced& before, const Synced& now, bool lasting) {
    saves_by_rename(std::vector<Synced>{before}, now, lasting);
  }
  void saves_by_rename(const std::vector<Synced>& befores, const Synced& now, bool lasting) {
    if (!now.root.empty()) declared_[now.root] = Declared{befores, now, lasting};
    for (const auto& before : befores) saves_by_rename_since(before, now, lasting);
  }

  // A file saved after the round's walk, at a place the walk saw holding
  // something: the round reads what is there then, so whether a synced
  // file's bytes are gone is judged again with that content at the place
  // (its identity unchanged; the lasting rule is untouched by it).
  void saved_after_walk(const std::filesystem::path& root, const std::string& path, const std::string& content) {
    const auto d = declared_.find(root);
    if (d == declared_.end() || !d->second.now.tree.contains(path)) return;
    Declared again = d->second;
    again.now.tree[path] = content;
    saves_by_rename(again.befores, again.now, again.lasting);
  }

 private:
  void saves_by_rename_since(const Synced& before, const Synced& now, bool lasting) {
    std::set<std::string> contents_before;
    std::set<FileId> ids_before, ids_now;
    for (const auto& [path, content] : before.tree) {
      if (is_file(content)) contents_before.insert(content);
    }
    for (const auto& [path, id] : before.ids) ids_before.insert(id);
    for (const auto& [path, id] : now.ids) ids_now.insert(id);
    for (const auto& [path, was] : before.tree) {
      const auto it = now.tree.find(path);
      if (!is_file(was) || it == now.tree.end() || !is_file(it->second)) continue;
      const std::string from = tag(was), to = tag(it->second);
      if (from.empty() || to.empty() || from == to) continue;
      bool gone = false;
      if (lasting) {
        const auto was_id = before.ids.find(path);
        const auto now_id = now.ids.find(path);
        gone = was_id != before.ids.end() && now_id != now.ids.end() && !ids_now.contains(was_id->second) &&
               !ids_before.contains(now_id->second);
      } else {
        // Held now at a place that held those very bytes before is that
        // place's own content (two synced files alike), not this one moved.
        const bool moved_elsewhere = std::any_of(now.tree.begin(), now.tree.end(), [&](const auto& q) {
          if (q.first == path || q.second != was) return false;
          const auto b = before.tree.find(q.first);
          return b == before.tree.end() || b->second != was;
        });
        gone = !moved_elsewhere && !contents_before.contains(it->second);
      }
      if (gone) one_file(from, to);
    }
  }

 public:
  // Every node whose history holds two files, with its versions, unless
  // named before; empty when none.
  std::string nodes_holding_two_files(const std::map<std::string, std::vector<fake::VaultoVersion>>& histories) {
    std::string out;
    for (const auto& [id, versions] : histories) {
      std::set<std::string> files;
      for (const auto& v : versions) files.insert(file_of(v.head));
      if (files.size() < 2 || !named_.insert(id).second) continue;
      out += "node " + id + " held " + std::to_string(files.size()) + " files:\n";
      for (const auto& v : versions) {
        out += "  #" + std::to_string(v.seq) + " " + v.path + ": " + v.head.substr(0, 24) + "\n";
      }
    }
    return out;
  }

 private:
  static bool is_file(const std::string& content) { return content != "/" && !content.starts_with("-> "); }

  static std::optional<FileId> file_id(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    long generation = 0;
    const bool got = ::fstat(fd, &st) == 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    ::close(fd);
    if (!got) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, generation};
  }

  // Tags declared one file share a root; an untagged content is a file of
  // its own.
  std::string file_of(const std::string& head) {
    std::string t = tag(head);
    if (t.empty()) return "untagged " + head;
    while (same_.contains(t)) t = same_.at(t);
    return t;
  }
  void one_file(const std::string& a, const std::string& b) {
    const std::string ra = file_of(a), rb = file_of(b);
    if (ra != rb) same_[rb] = ra;
  }

  // The sides as last declared, by root, for saved_after_walk.
  struct Declared {
    std::vector<Synced> befores;
    Synced now;
    bool lasting = false;
  };
  std::map<std::filesystem::path, Declared> declared_;
  int made_ = 0;
  std::map<std::string, std::string> same_;  // tag -> a tag of the same file
  std::set<std::string> named_;              // nodes named already
};

}  // namespace zelvane::sync::testing
