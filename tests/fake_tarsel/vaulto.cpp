/*
 * Plays a file-storage service in memory: HTTP routes on the fake server and direct calls from a
 * test work on one shared model. Each change to a node updates the node table, goes into a
 * numbered log and, when a file gets content, adds a version, in that order. Devices read the tree
 * through snapshot pages and then follow the log by cursor. Bytes arrive in one PUT or through a
 * resumable tus upload, and both end in the same store step. One mutex guards the model, and the
 * knobs bend answers or call test hooks while it is held.
 */
#include "fake_tarsel/vaulto.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <expected>
#include <mutex>
#include <set>

#include "core/base64.hpp"

namespace zelvane::fake {

namespace {

using nlohmann::json;

// Names are plain bytes here. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default handler would throw in the middle of a request.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Response problem(int status, const std::string& type, const std::string& title) {
  return Response::json(status, dump(json{{"type", "https://tarsel.test/problems/" + type}, {"title", title}}));
}

// The size test comes first, since the subtraction would wrap for a name shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the whole text or nothing: "12" gives 12, while "", "12a", "-1" and a number beyond 64
// bits give nullopt. Callers rely on this to treat a missing cursor or header, passed as "", as
// malformed.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Standard Base64 with padding; URL-safe input (no padding) is translated
// first.
std::optional<std::string> base64_decode(std::string text, bool url_safe) {
  // The standard alphabet's own signs are refused here, so a text in the wrong alphabet does not
  // slip through. Padding is then put back: "YWI" has three characters and becomes "YWI=".
  if (url_safe) {
    for (char& c : text) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
      else if (c == '+' || c == '/' || c == '=') return std::nullopt;
    }
    while (text.size() % 4 != 0) text += '=';
  }
  return core::base64_decode(text);
}

// Only a to f are changed, which is enough for the hex digests passed in.
std::string to_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The tus Upload-Metadata header: comma-separated pairs of a key and its
// Base64 value, each key once. Gives the refusal when it is malformed.
std::optional<Response> read_upload_metadata(const std::string& meta, std::map<std::string, std::string>& out) {
  // Each round cuts one pair off the front. "filename YQ==,parent Yg==" gives filename "a" and
  // parent "b". An empty header gives an empty map, and a comma at the very end is accepted
  // because nothing is left to read after it.
  std::string_view rest = meta;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto space = pair.find(' ');
    if (space == std::string_view::npos || space == 0) return problem(400, "bad-request", "Upload-Metadata");
    const auto value = base64_decode(std::string(pair.substr(space + 1)), false);
    if (!value) return problem(400, "bad-request", "Upload-Metadata value");
    // emplace() leaves an existing entry alone and reports false, which is how a repeated key is
    // noticed. Pairs read before a refusal stay in out.
    if (!out.emplace(std::string(pair.substr(0, space)), *value).second)
      return problem(400, "bad-request", "Upload-Metadata key twice");
  }
  return std::nullopt;
}

}  // namespace

// The state behind the routes and the public methods. Its own methods take no lock: whoever calls
// them must already hold mu.
struct FakeVaulto::Model {
  // An entry names the node but holds no copy of it, so a changes page shows the node as it is
  // when asked. The Vaulto is kept apart from the node because the entry must still reach the
  // right listing after the node is erased.
  struct ChangeEntry {
    std::uint64_t seq;
    std::string node_id;
    std::string vaulto;
  };
  struct UploadState {
    VaultoUpload upload;
    std::optional<std::string> done_node;  // stored, kept while answers omit the node header
  };

  // Not recursive, and the knob hooks run with it held. A hook must therefore not call a
  // FakeVaulto method that locks, on its own thread or by waiting for another one. It is mutable
  // so that const readers can lock it.
  mutable std::mutex mu;
  std::map<std::string, VaultoNode> nodes;
  // (parent id or "", name) -> node ids: name clashes are found without a
  // walk over every node, so a run of many uploads stays linear.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> by_place;
  std::vector<ChangeEntry> log;
  // The number of the latest change, which is also the cursor for "nothing new yet". The first
  // logged change gets 1, so cursor 0 stands before all of them.
  std::uint64_t seq = 0;
  // The lowest changes cursor still accepted.
  std::uint64_t expired_before = 0;
  // Shared by nodes and uploads, and not set back by reset(), so an id made earlier does not come
  // up again for something else.
  std::uint64_t next_id = 1;
  std::map<std::string, UploadState> uploads;
  // Node id -> every version it held; never pruned.
  std::map<std::string, std::vector<VaultoVersion>> versions;
  // Every name a snapshot or change page has given out: what any device
  // syncing with the fake was shown.
  std::set<std::string> listed;
  VaultoKnobs knobs;
  Authorise authorise;

  // The counter fills the last twelve hex digits, padded with zeros: 1 gives ...000000000001 and
  // 26 gives ...00000000001a. The padding makes the id order of the maps follow the order of
  // creation for ids made here.
  std::string new_id() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(next_id++));
    return buf;
  }

  // Raises seq before storing it, so seq equals the number of the last entry. versioned() reads
  // seq afterwards to tie a version to its change.
  void logged(const std::string& id, const std::string& vaulto) { log.push_back({++seq, id, vaulto}); }

  // Names from the top of the node's Vaulto; a parent missing from the table
  // ends the walk, and the walk is bounded should a test put a cycle in.
  std::string path_of(const VaultoNode& n) const {
    std::string path = n.name;
    std::optional<std::string> up = n.parent_id;
    // Climbs one parent a round and puts its name in front: for c in b in a, the path grows from
    // "c" to "b/c" to "a/b/c". A chain without a cycle cannot have more parents than there are
    // nodes, so the bound cuts no real path short.
    for (std::size_t depth = 0; up && depth < nodes.size(); ++depth) {
      const auto it = nodes.find(*up);
      if (it == nodes.end()) break;
      path = it->second.name + "/" + path;
      up = it->second.parent_id;
    }
    return path;
  }

  // Called right after the change that gave the file node its content was
  // logged.
  void versioned(const VaultoNode& n) {
    if (n.kind == "folder") return;
    // Keeps the digest, the full size and only the first bytes of the content, so a long history
    // of big files stays small. The path is the one at this moment and does not follow later
    // renames.
    versions[n.id].push_back(VaultoVersion{seq, path_of(n), sha256_hex(n.content), n.content.size(),
                                           n.content.substr(0, VaultoVersion::kHeadBytes)});
  }

  // A node without a parent is indexed under "", so the key is a plain pair of strings.
  static std::pair<std::string, std::string> place(const VaultoNode& n) {
    return {n.parent_id.value_or(""), n.name};
  }
  void link(const VaultoNode& n) { by_place[place(n)].insert(n.id); }
  // Finds the entry by the node's present parent and name. It must run before either is changed,
  // and link() after, or the id would stay behind under the old place.
  void unlink(const VaultoNode& n) {
    const auto it = by_place.find(place(n));
    if (it == by_place.end()) return;
    it->second.erase(n.id);
    if (it->second.empty()) by_place.erase(it);
  }
  // Inserts or replaces a node, keeping the index.
  void keep(const VaultoNode& n) {
    // Unlinks by the stored node rather than by n, since n may already carry a new name or parent.
    if (const auto it = nodes.find(n.id); it != nodes.end()) unlink(it->second);
    nodes[n.id] = n;
    link(n);
  }

  // Trashed nodes stay in the table and the index with a mark, while erased ones are gone from
  // both.
  bool live(const VaultoNode& n) const { return !n.trashed_at.has_value(); }

  // Gives the id of a live node that holds this name in this folder. Trashed nodes are passed
  // over, so their names can be used again. A caller that renames a node passes its id as except,
  // or the node would clash with itself when the name stays the same.
  std::optional<std::string> clash(const std::optional<std::string>& parent, const std::string& name,
                                   const std::string& except = {}) const {
    const auto it = by_place.find({parent.value_or(""), name});
    if (it == by_place.end()) return std::nullopt;
    for (const auto& id : it->second) {
      const auto n = nodes.find(id);
      // The parent is compared again because the index files both no parent and an empty parent id
      // under "".
      if (id != except && n != nodes.end() && n->second.parent_id == parent && live(n->second)) return id;
    }
    return std::nullopt;
  }

  // The digest shown to clients, which a test may falsify. An override is given out exactly as
  // set, without the upper-case step. Versions and the If-Match test use the real digest instead.
  std::string digest_of(const VaultoNode& n) const {
    if (n.kind == "folder") return "";
    if (const auto it = knobs.sha_override.find(n.id); it != knobs.sha_override.end()) return it->second;
    const auto d = sha256_hex(n.content);
    return knobs.upper_case_sha ? to_upper(d) : d;
  }

  // Pads the shown name up to the asked number of bytes: "ab" with 5 becomes "abxxx". A number at
  // or below the real length changes nothing, and the stored name is not touched.
  std::string listed_name(const VaultoNode& n) const {
    const auto it = knobs.listed_name_bytes.find(n.id);
    if (it == knobs.listed_name_bytes.end() || it->second <= n.name.size()) return n.name;
    return n.name + std::string(it->second - n.name.size(), 'x');
  }

  json node_json(const VaultoNode& n) const {
    return json{{"id", n.id},
                {"parent_id", n.parent_id ? json(*n.parent_id) : json(nullptr)},
                {"kind", n.kind},
                {"name", listed_name(n)},
                {"size", static_cast<std::int64_t>(n.content.size())},
                {"sha256", digest_of(n)},
                {"trashed_at", n.trashed_at ? json(*n.trashed_at) : json(nullptr)},
                {"role", n.role}};
  }

  // For snapshot and changes pages only: it records the name as shown, padding included. Routes
  // that answer about a single node use node_json(), which records nothing.
  json listed_json(const VaultoNode& n) {
    listed.insert(listed_name(n));
    return node_json(n);
  }

  bool blocked(const std::string& name) const {
    return std::any_of(knobs.blocked_suffixes.begin(), knobs.blocked_suffixes.end(),
                       [&](const std::string& s) { return ends_with(name, s); });
  }

  // Counts live files over all Vaultos together, so trashing a file frees its bytes.
  std::uint64_t used_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, n] : nodes)
      if (n.kind != "folder" && live(n)) total += n.content.size();
    return total;
  }

  // replacing is the size of content that goes away and must already be part of the used bytes.
  // With a quota of 100, 90 used, 40 replaced and 50 added, the sum is 100 and still fits, as only
  // more than the quota is refused.
  bool over_quota(std::uint64_t adding, std::uint64_t replacing) const {
    return knobs.quota_bytes && used_bytes() - replacing + adding > *knobs.quota_bytes;
  }

  // A request can lower the page size but not raise it: with a page size of 100, limit=10 gives 10
  // and limit=500 gives 100. A limit of 0 or one that is no number is ignored. The floor of 1 lets
  // every page move its cursor on.
  std::size_t page_limit(const Request& req) const {
    std::size_t limit = knobs.page_size;
    if (const auto l = req.query_param("limit"); l) {
      if (const auto v = parse_u64(*l); v && *v > 0) limit = std::min<std::size_t>(limit, *v);
    }
    return std::max<std::size_t>(limit, 1);
  }

  // The target of a store: where it goes and whether it replaces a node.
  struct Store {
    // When both ids are set, store() follows this one and ignores the parent and the name.
    std::optional<std::string> node_id;    // a new version of this node
    std::optional<std::string> parent_id;  // a new file in this folder
    std::string name;
    bool fail_on_clash = false;
    // The lower-case SHA-256 the client expects the node's content to have. Without it the content
    // is replaced whatever it was.
    std::optional<std::string> if_match;
    // Where the new content goes, next to the node, when if_match does not hold.
    std::optional<std::string> conflict_name;
  };

  // The store a finished tus upload asks for: where its metadata puts it,
  // guarded as its last request says; the refusal when that is malformed.
  static std::expected<Store, Response> store_of_upload(const VaultoUpload& up, const Request& req) {
    Store s;
    const auto& md = up.metadata;
    // at() throws when the key is absent. The route that creates uploads has already refused
    // metadata without a filename.
    s.name = md.at("filename");
    if (md.contains("node")) s.node_id = md.at("node");
    if (md.contains("parent") && !s.node_id) s.parent_id = md.at("parent");
    s.fail_on_clash = md.contains("conflict") && md.at("conflict") == "fail";
    s.if_match = req.header("X-Vaulto-If-Match");
    if (const auto cn = req.header("X-Vaulto-Conflict-Name")) {
      // The value needs the "b64:" mark and URL-safe Base64 after it, so "b64:YQ" means "a". A
      // plain name is refused rather than taken as it stands.
      const auto decoded = cn->starts_with("b64:") ? base64_decode(cn->substr(4), true) : std::nullopt;
      if (!decoded) return std::unexpected(problem(400, "bad-request", "X-Vaulto-Conflict-Name"));
      s.conflict_name = *decoded;
    }
    return s;
  }

  // Stores content as the store says; answers the node, or the refusal.
  std::pair<int, std::string> store(const Store& s, std::string content, Response& refusal) {
    if (s.node_id) {
      const auto it = nodes.find(*s.node_id);
      if (it == nodes.end() || !live(it->second) || it->second.kind == "folder") {
        refusal = problem(404, "not-found", "no such file");
        return {404, {}};
      }
      VaultoNode& n = it->second;
      if (blocked(n.name)) {
        refusal = problem(422, "blocked", "blocked by policy");
        return {422, {}};
      }
      // The expected digest is compared with the real content, not with what digest_of() shows. On
      // a mismatch the content goes into a sibling copy if the client named one, and is refused
      // with 412 if not.
      if (s.if_match && *s.if_match != sha256_hex(n.content)) {
        if (!s.conflict_name) {
          refusal = problem(412, "precondition-failed", "content changed");
          return {412, {}};
        }
        if (clash(n.parent_id, *s.conflict_name)) {
          refusal = problem(409, "conflict", "name taken");
          return {409, {}};
        }
        // The original stays beside the copy, so no bytes are given back.
        if (over_quota(content.size(), 0)) {
          refusal = problem(507, "quota", "quota exceeded");
          return {507, {}};
        }
        VaultoNode copy;
        // From here the original is neither changed nor logged. The caller gets the copy's id,
        // which differs from the node it asked for, and can tell the two cases apart by that and
        // by the 201.
        copy.id = new_id();
        copy.parent_id = n.parent_id;
        copy.name = *s.conflict_name;
        copy.content = std::move(content);
        copy.vaulto = n.vaulto;
        keep(copy);
        logged(copy.id, copy.vaulto);
        versioned(copy);
        return {201, copy.id};
      }
      // The old content is leaving, so its size is taken off before the quota is tested.
      if (over_quota(content.size(), n.content.size())) {
        refusal = problem(507, "quota", "quota exceeded");
        return {507, {}};
      }
      // n refers to the entry in the table. Name and parent stay the same, so the index needs no
      // update.
      n.content = std::move(content);
      logged(n.id, n.vaulto);
      versioned(n);
      return {200, n.id};
    }
    if (!s.parent_id) {
      refusal = problem(400, "bad-request", "parent or node required");
      return {400, {}};
    }
    const auto p = nodes.find(*s.parent_id);
    if (p == nodes.end() || !live(p->second) || p->second.kind != "folder") {
      refusal = problem(404, "not-found", "no such folder");
      return {404, {}};
    }
    // A slash is refused because path_of() joins names with it, and a name holding one would read
    // as two levels.
    if (s.name.empty() || s.name.find('/') != std::string::npos) {
      refusal = problem(400, "bad-request", "bad name");
      return {400, {}};
    }
    if (blocked(s.name)) {
      refusal = problem(422, "blocked", "blocked by policy");
      return {422, {}};
    }
    if (clash(s.parent_id, s.name)) {
      refusal = problem(409, "conflict", "name taken");
      return {409, {}};
    }
    if (over_quota(content.size(), 0)) {
      refusal = problem(507, "quota", "quota exceeded");
      return {507, {}};
    }
    VaultoNode n;
    n.id = new_id();
    n.parent_id = s.parent_id;
    n.name = s.name;
    n.content = std::move(content);
    // The file belongs to the Vaulto of its folder, whatever the request says. Listings pick nodes
    // by this field.
    n.vaulto = p->second.vaulto;
    keep(n);
    logged(n.id, n.vaulto);
    versioned(n);
    return {201, n.id};
  }
};

// Writes each byte as two lower-case digits, high half first, so byte 0x3f becomes "3f" and the
// 32-byte digest becomes 64 characters.
std::string FakeVaulto::sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The routes, registered by kind of request. Every handler works on the one
// model, after the token check and under the model's lock: a request never
// sees another one half done.
struct FakeVaulto::Routes {
  Server& server;
  std::shared_ptr<Model> model;

  // Serves fn(model, request) at method and pattern: the token check, then
  // fn under the model's lock.
  template <class Fn>
  void serve(std::string method, std::string pattern, Fn fn) const {
    // The handler holds its own share of the model and does not capture this, because the Routes
    // object lives only as long as the constructor that registers the routes.
    server.route(std::move(method), std::move(pattern), [model = model, fn](const Request& req) {
      // Read without the lock, which works because the constructor sets it once before any route
      // exists. An empty authorise lets each request through.
      if (model->authorise && !model->authorise(req)) return Response::json(401, R"({"error":"unauthorized"})");
      std::lock_guard lock(model->mu);
      return fn(*model, req);
    });
  }

  // What a device is shown: the whole tree page by page, and the changes
  // since a cursor.
  void listings() const;
  // One node at a time: a folder made; a node read, moved or renamed,
  // trashed; a file's bytes read.
  void nodes() const;
  // A file's bytes stored in one request.
  void simple_upload() const;
  // A file's bytes stored as a tus upload: made, asked for its offset,
  // appended to until whole.
  void tus_uploads() const;
};

void FakeVaulto::Routes::listings() const {
  serve("GET", "/api/v1/vaulto/sync/snapshot", [](Model& m, const Request& req) {
    if (m.knobs.before_listing) m.knobs.before_listing();
    const std::string vaulto = req.query_param("vaulto").value_or("");
    // The list is built anew for each request in id order, and the cursor is a position in it.
    // Trashed nodes are included, with their mark.
    std::vector<const VaultoNode*> all;
    for (const auto& [id, n] : m.nodes)
      if (n.vaulto == vaulto) all.push_back(&n);
    std::size_t offset = 0;
    const std::string cursor = req.query_param("cursor").value_or("");
    if (!cursor.empty()) {
      const auto v = parse_u64(cursor);
      if (!v) return problem(422, "cursor", "bad snapshot cursor");
      offset = static_cast<std::size_t>(*v);
    }
    // Starts over once the end is reached, so a client that trusts "more" would page forever.
    if (m.knobs.snapshot_always_more && offset >= all.size()) offset = 0;
    const std::size_t limit = m.page_limit(req);
    json items = json::array();
    std::size_t i = offset;
    // With five nodes and a limit of 2, the pages start at 0, 2 and 4 and hand out the cursors
    // "2", "4" and "".
    for (; i < all.size() && items.size() < limit; ++i) items.push_back(m.listed_json(*all[i]));
    bool more = i < all.size();
    std::string next = more ? std::to_string(i) : "";
    if (m.knobs.snapshot_always_more) {
      more = true;
      next = std::to_string(i);
    }
    // Comes after the other knob and wins over it when both are set. An empty cursor sent back
    // here means the first page again.
    if (m.knobs.snapshot_more_empty_cursor) {
      more = true;
      next.clear();
    }
    // changes_cursor is the log's position at the time of this page, so following the log from it
    // brings the changes made after the page was built.
    return Response::json(
        200, dump(json{{"items", items}, {"cursor", next}, {"more", more}, {"changes_cursor", std::to_string(m.seq)}}));
  });

  serve("GET", "/api/v1/vaulto/sync/changes", [](Model& m, const Request& req) {
    if (m.knobs.before_listing) m.knobs.before_listing();
    const std::string vaulto = req.query_param("vaulto").value_or("");
    const auto from = parse_u64(req.query_param("cursor").value_or(""));
    // The current number itself is valid and gives an empty page. A missing cursor, one below the
    // expiry mark and one from beyond the log all get the same answer, which tells the client to
    // start from a snapshot.
    if (!from || *from < m.expired_before || *from > m.seq) return problem(422, "cursor", "cursor expired");
    const std::size_t limit = m.page_limit(req);
    json items = json::array();
    std::uint64_t at = *from;
    bool more = false;
    for (const auto& e : m.log) {
      if (e.seq <= *from) continue;
      // Tested before the entry is looked at, so more can be true when only other Vaultos' entries
      // remain. The next page is then empty and ends the run.
      if (items.size() >= limit) {
        more = true;
        break;
      }
      // Moves on before the Vaulto test, so entries of other Vaultos are passed for good and not
      // read again from the next cursor. For entries 1 to 5, all in this Vaulto, and a limit of 2,
      // the first page ends with cursor "2".
      at = e.seq;
      if (e.vaulto != vaulto) continue;
      const auto it = m.nodes.find(e.node_id);
      // An erased node, or one now in another Vaulto, is reported as null so that the client drops
      // it. A node changed twice appears twice, both times in its present state.
      const bool visible = it != m.nodes.end() && it->second.vaulto == vaulto;
      items.push_back(json{{"node_id", e.node_id}, {"node", visible ? m.listed_json(it->second) : json(nullptr)}});
    }
    std::string next = std::to_string(at);
    if (m.knobs.changes_more_empty_cursor) {
      more = true;
      next.clear();
    }
    return Response::json(200, dump(json{{"items", items}, {"cursor", next}, {"more", more}}));
  });
}

void FakeVaulto::Routes::nodes() const {
  serve("POST", "/api/v1/vaulto/folders", [](Model& m, const Request& req) {
    // Without parent_id the folder goes to the top of the user's own Vaulto.
    const json body = json::parse(req.body, nullptr, false);
    // Parsing runs without exceptions, and broken JSON gives a discarded value that is no object,
    // so it ends in this same 400.
    if (!body.is_object() || (body.contains("parent_id") && !body["parent_id"].is_string()) ||
        !body.contains("name") || !body["name"].is_string())
      return problem(400, "bad-request", "name required");
    std::optional<std::string> parent;
    if (body.contains("parent_id")) parent = body["parent_id"].get<std::string>();
    const std::string name = body["name"];
    std::string vaulto;
    if (parent) {
      const auto p = m.nodes.find(*parent);
      if (p == m.nodes.end() || !m.live(p->second) || p->second.kind != "folder")
        return problem(404, "not-found", "no such folder");
      // A folder inside another takes over its parent's Vaulto.
      vaulto = p->second.vaulto;
    }
    if (name.empty() || name.find('/') != std::string::npos) return problem(400, "bad-request", "bad name");
    if (m.blocked(name)) return problem(422, "blocked", "blocked by policy");
    if (m.clash(parent, name)) return problem(409, "conflict", "name taken");
    VaultoNode n;
    n.id = m.new_id();
    n.parent_id = parent;
    n.kind = "folder";
    n.name = name;
    n.vaulto = vaulto;
    // The index and the log are all a folder needs, as it has no content to record a version of.
    m.keep(n);
    m.logged(n.id, n.vaulto);
    return Response::json(201, dump(m.node_json(n)));
  });

  serve("GET", "/api/v1/vaulto/nodes/{id}", [](Model& m, const Request& req) {
    const auto it = m.nodes.find(req.params.at("id"));
    // Trashed nodes are still answered, with trashed_at set. Only erased or unknown ids give 404.
    if (it == m.nodes.end()) return problem(404, "not-found", "no such node");
    return Response::json(200, dump(m.node_json(it->second)));
  });

  serve("PATCH", "/api/v1/vaulto/nodes/{id}", [](Model& m, const Request& req) {
    const auto it = m.nodes.find(req.params.at("id"));
    if (it == m.nodes.end() || !m.live(it->second)) return problem(404, "not-found", "no such node");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return problem(400, "bad-request", "object required");
    VaultoNode& n = it->second;
    // Starts from the present values, so a field left out of the body keeps its value. Both are
    // worked out and checked first, and the node changes only after the last refusal is past.
    std::optional<std::string> parent = n.parent_id;
    std::string name = n.name;
    if (body.contains("parent_id")) {
      // A null parent is refused too, so a node cannot be moved to the top through this route.
      if (!body["parent_id"].is_string()) return problem(400, "bad-request", "parent_id");
      const auto p = m.nodes.find(body["parent_id"].get<std::string>());
      if (p == m.nodes.end() || !m.live(p->second) || p->second.kind != "folder")
        return problem(404, "not-found", "no such folder");
      parent = p->first;
    }
    if (body.contains("name")) {
      if (!body["name"].is_string()) return problem(400, "bad-request", "name");
      name = body["name"];
      if (name.empty() || name.find('/') != std::string::npos) return problem(400, "bad-request", "bad name");
    }
    if (m.clash(parent, name, n.id)) return problem(409, "conflict", "name taken");
    // The index finds the node by its old place, so it has to leave before the two fields change
    // and come back after.
    m.unlink(n);
    n.parent_id = parent;
    n.name = name;
    m.link(n);
    m.logged(n.id, n.vaulto);
    return Response::json(200, dump(m.node_json(n)));
  });

  serve("DELETE", "/api/v1/vaulto/nodes/{id}", [](Model& m, const Request& req) {
    const auto it = m.nodes.find(req.params.at("id"));
    if (it == m.nodes.end() || !m.live(it->second)) return problem(404, "not-found", "no such node");
    // Only the presence of a time matters to live(). The mark is put on this node alone, not on
    // the children of a folder.
    it->second.trashed_at = "2026-01-01T00:00:00Z";
    m.logged(it->first, it->second.vaulto);
    // Runs when the deletion is already in the table and the log, but before the client has its
    // answer.
    if (m.knobs.after_delete) m.knobs.after_delete();
    return Response::empty(204);
  });

  serve("GET", "/api/v1/vaulto/nodes/{id}/content", [](Model& m, const Request& req) {
    const auto it = m.nodes.find(req.params.at("id"));
    if (it == m.nodes.end() || it->second.kind == "folder") return problem(404, "not-found", "no such file");
    if (m.knobs.before_content) m.knobs.before_content();
    return Response{200, {{"Content-Type", "application/octet-stream"}}, it->second.content};
  });
}

void FakeVaulto::Routes::simple_upload() const {
  serve("PUT", "/api/v1/vaulto/files", [](Model& m, const Request& req) {
    Model::Store s;
    s.node_id = req.query_param("node");
    s.parent_id = req.query_param("parent");
    s.name = req.query_param("name").value_or("");
    s.fail_on_clash = req.query_param("conflict") == std::optional<std::string>("fail");
    s.conflict_name = req.query_param("conflict_name");
    if (const auto im = req.header("If-Match")) {
      std::string v = *im;
      // Only a single quoted tag is taken: "abc" in quotes gives abc, while * and weak tags are
      // refused. The size test keeps a lone quote from counting as both the first and the last
      // one.
      if (v.size() < 2 || v.front() != '"' || v.back() != '"') return problem(400, "bad-request", "If-Match");
      s.if_match = v.substr(1, v.size() - 2);
    }
    // The hook hears of the bytes before the store decides, so it also runs for uploads that are
    // then refused.
    if (m.knobs.after_upload_bytes) m.knobs.after_upload_bytes(req.body.size());
    Response refusal;
    const auto [status, id] = m.store(s, req.body, refusal);
    if (id.empty()) return refusal;
    return Response::json(status, dump(m.node_json(m.nodes.at(id))));
  });
}

void FakeVaulto::Routes::tus_uploads() const {
  serve("POST", "/api/v1/vaulto/uploads", [](Model& m, const Request& req) {
    if (req.header("Tus-Resumable") != std::optional<std::string>("1.0.0"))
      return problem(412, "tus", "Tus-Resumable 1.0.0 required");
    const auto length = parse_u64(req.header("Upload-Length").value_or(""));
    if (!length) return problem(400, "bad-request", "Upload-Length");
    VaultoUpload up;
    up.length = *length;
    if (auto refusal = read_upload_metadata(req.header("Upload-Metadata").value_or(""), up.metadata)) return *refusal;
    const auto name = up.metadata.find("filename");
    if (name == up.metadata.end()) return problem(400, "bad-request", "filename required");
    if (!up.metadata.contains("parent") && !up.metadata.contains("node"))
      return problem(400, "bad-request", "parent or node required");
    // The name and the quota are tested before any bytes are sent. store() tests both again at the
    // end, since files and knobs may have changed while the upload ran.
    if (m.blocked(name->second)) return problem(422, "blocked", "blocked by policy");
    if (m.over_quota(up.length, 0)) return problem(507, "quota", "quota exceeded");
    up.id = m.new_id();
    // The knob changes only the address given out. The upload is still kept under its own id.
    const std::string location = m.knobs.upload_location.value_or("/api/v1/vaulto/uploads/" + up.id);
    m.uploads[up.id] = Model::UploadState{up, std::nullopt};
    Response r = Response::empty(201);
    r.headers.emplace_back("Location", location);
    r.headers.emplace_back("Tus-Resumable", "1.0.0");
    return r;
  });

  serve("HEAD", "/api/v1/vaulto/uploads/{uid}", [](Model& m, const Request& req) {
    const auto it = m.uploads.find(req.params.at("uid"));
    if (it == m.uploads.end()) return Response::empty(404);
    Response r = Response::empty(200);
    // The offset is the number of bytes held, which is where a client that lost its connection has
    // to go on.
    r.headers.emplace_back("Upload-Offset", std::to_string(it->second.upload.data.size()));
    r.headers.emplace_back("Upload-Length",
                           std::to_string(m.knobs.head_upload_length.value_or(it->second.upload.length)));
    r.headers.emplace_back("Tus-Resumable", "1.0.0");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });

  serve("PATCH", "/api/v1/vaulto/uploads/{uid}", [](Model& m, const Request& req) {
    const auto it = m.uploads.find(req.params.at("uid"));
    if (it == m.uploads.end()) return problem(404, "not-found", "no such upload");
    if (req.header("Content-Type") != std::optional<std::string>("application/offset+octet-stream"))
      return problem(415, "media-type", "application/offset+octet-stream required");
    auto& st = it->second;
    auto& up = st.upload;
    const auto offset = parse_u64(req.header("Upload-Offset").value_or(""));
    // With 10 bytes held only offset 10 is accepted, so a piece sent twice is refused and not
    // appended twice.
    if (!offset || *offset != up.data.size()) return problem(409, "offset", "offset mismatch");
    std::string_view body = req.body;
    // Plays a server that takes only part of a piece: with a limit of 4, a body of 10 bytes adds
    // 4, and the offset in the answer tells the client to send the rest again.
    if (m.knobs.patch_accept_limit) body = body.substr(0, *m.knobs.patch_accept_limit);
    if (up.data.size() + body.size() > up.length) return problem(400, "bad-request", "beyond Upload-Length");
    up.data.append(body);
    if (m.knobs.after_upload_bytes) m.knobs.after_upload_bytes(up.data.size());
    Response r = Response::empty(204);
    r.headers.emplace_back("Upload-Offset", std::to_string(up.data.size()));
    r.headers.emplace_back("Tus-Resumable", "1.0.0");
    // An upload of length 0 passes here as well, but only on its first PATCH. Creating it stores
    // nothing yet.
    if (up.data.size() < up.length) return r;
    // Set when an earlier request already stored the file but its answer left out the node header.
    // An empty PATCH at the final offset then gets the id without storing a second time.
    if (!st.done_node) {
      const auto s = Model::store_of_upload(up, req);
      // The upload stays with all its bytes, so an empty PATCH with a corrected header can still
      // finish it.
      if (!s) return s.error();
      Response refusal;
      // The bytes are copied, not moved, because the upload may outlive this request and its
      // offset is the size of that data.
      const auto [status, id] = m.store(*s, up.data, refusal);
      if (id.empty()) {
        // A refused store ends the upload, and st and up refer to nothing after this.
        m.uploads.erase(it);
        return refusal;
      }
      st.done_node = id;
    }
    // Leaves the upload in place, so a client that got no node id can still ask for it.
    if (m.knobs.omit_node_header) return r;
    // The id has to be read before the erase, as st lies inside the erased entry.
    r.headers.emplace_back("X-Vaulto-Node", *st.done_node);
    m.uploads.erase(it);
    return r;
  });
}

FakeVaulto::FakeVaulto(Server& server, Authorise authorise) : model_(std::make_shared<Model>()) {
  model_->authorise = std::move(authorise);
  // Only needed during registration. Each handler keeps the model alive by itself, even past the
  // life of this FakeVaulto.
  const Routes routes{server, model_};
  routes.listings();
  routes.nodes();
  routes.simple_upload();
  routes.tus_uploads();
}

FakeVaulto::~FakeVaulto() = default;

std::string FakeVaulto::put_node(VaultoNode node) {
  std::lock_guard lock(model_->mu);
  // An empty id asks for a new node, while a known one replaces that node whole. Neither parent,
  // name nor quota is checked, so tests can set up states the routes would refuse.
  if (node.id.empty()) node.id = model_->new_id();
  const std::string id = node.id;
  const std::string vaulto = node.vaulto;
  // A node put again as it was (a role or trash mark changed) holds no new
  // version.
  const auto held = model_->versions.find(id);
  // Only the latest version is compared, so content going from A to B and back to A makes three
  // versions. back() is valid because a history is created together with its first entry.
  const bool new_content =
      held == model_->versions.end() || held->second.back().sha256 != sha256_hex(node.content);
  model_->keep(node);
  model_->logged(id, vaulto);
  if (new_content) model_->versioned(node);
  return id;
}

std::string FakeVaulto::add_folder(std::optional<std::string> parent_id, std::string name, std::string vaulto) {
  VaultoNode n;
  n.parent_id = std::move(parent_id);
  n.kind = "folder";
  n.name = std::move(name);
  n.vaulto = std::move(vaulto);
  return put_node(std::move(n));
}

std::string FakeVaulto::add_file(std::optional<std::string> parent_id, std::string name, std::string content,
                                 std::string vaulto) {
  VaultoNode n;
  n.parent_id = std::move(parent_id);
  n.name = std::move(name);
  n.content = std::move(content);
  n.vaulto = std::move(vaulto);
  return put_node(std::move(n));
}

void FakeVaulto::set_content(const std::string& id, std::string content) {
  std::lock_guard lock(model_->mu);
  // at() throws for an unknown id. Unlike put_node(), this records a version even when the bytes
  // are the same.
  auto& n = model_->nodes.at(id);
  n.content = std::move(content);
  model_->logged(id, n.vaulto);
  model_->versioned(n);
}

void FakeVaulto::rename(const std::string& id, std::optional<std::string> parent_id,
                        std::optional<std::string> name) {
  std::lock_guard lock(model_->mu);
  auto& n = model_->nodes.at(id);
  model_->unlink(n);
  // nullopt means "leave as it is" for both arguments, so this cannot move a node to the top. Name
  // clashes are not checked.
  if (parent_id) n.parent_id = std::move(parent_id);
  if (name) n.name = std::move(*name);
  model_->link(n);
  model_->logged(id, n.vaulto);
}

void FakeVaulto::trash(const std::string& id) {
  std::lock_guard lock(model_->mu);
  auto& n = model_->nodes.at(id);
  n.trashed_at = "2026-01-01T00:00:00Z";
  model_->logged(id, n.vaulto);
}

void FakeVaulto::erase(const std::string& id) {
  std::lock_guard lock(model_->mu);
  const auto it = model_->nodes.find(id);
  if (it == model_->nodes.end()) return;
  // Copied out first, since the node is gone when the change is logged. The entry then shows as
  // null in a changes page, while the file's history remains.
  const std::string vaulto = it->second.vaulto;
  model_->unlink(it->second);
  model_->nodes.erase(it);
  model_->logged(id, vaulto);
}

// Empties the tree but keeps the token check, the id counter and the running change number. If
// that was 7 it becomes 8, so changes cursors up to 7 are refused and 8 is accepted.
void FakeVaulto::reset() {
  std::lock_guard lock(model_->mu);
  Model& m = *model_;
  m.nodes.clear();
  m.by_place.clear();
  m.log.clear();
  m.uploads.clear();
  m.versions.clear();
  m.listed.clear();
  m.knobs = {};
  // The next cursor given out is this number; all before it saw nodes that
  // are gone.
  m.expired_before = ++m.seq;
}

// Gives a copy, which later changes do not reach. Trashed nodes are found too.
std::optional<VaultoNode> FakeVaulto::node(const std::string& id) const {
  std::lock_guard lock(model_->mu);
  const auto it = model_->nodes.find(id);
  if (it == model_->nodes.end()) return std::nullopt;
  return it->second;
}

std::vector<VaultoNode> FakeVaulto::nodes() const {
  std::lock_guard lock(model_->mu);
  std::vector<VaultoNode> out;
  for (const auto& [id, n] : model_->nodes) out.push_back(n);
  return out;
}

std::optional<VaultoNode> FakeVaulto::child(const std::optional<std::string>& parent_id,
                                            const std::string& name) const {
  std::lock_guard lock(model_->mu);
  // Uses the clash search, so only a live node is found, and no parent means the top.
  const auto id = model_->clash(parent_id, name);
  if (!id) return std::nullopt;
  return model_->nodes.at(*id);
}

// Finds only uploads still open: one is dropped when its node id is handed out or its store is
// refused.
std::optional<VaultoUpload> FakeVaulto::upload(const std::string& id) const {
  std::lock_guard lock(model_->mu);
  const auto it = model_->uploads.find(id);
  if (it == model_->uploads.end()) return std::nullopt;
  return it->second.upload;
}

std::vector<VaultoUpload> FakeVaulto::uploads() const {
  std::lock_guard lock(model_->mu);
  std::vector<VaultoUpload> out;
  for (const auto& [id, u] : model_->uploads) out.push_back(u.upload);
  return out;
}

// An unknown id or a folder gives an empty list, and an erased file keeps its history.
std::vector<VaultoVersion> FakeVaulto::history(const std::string& id) const {
  std::lock_guard lock(model_->mu);
  const auto it = model_->versions.find(id);
  return it == model_->versions.end() ? std::vector<VaultoVersion>{} : it->second;
}

std::map<std::string, std::vector<VaultoVersion>> FakeVaulto::histories() const {
  std::lock_guard lock(model_->mu);
  return model_->versions;
}

std::set<std::string> FakeVaulto::listed_names() const {
  std::lock_guard lock(model_->mu);
  return model_->listed;
}

// Later requests for these uploads get 404, as if the server had expired them. Files already
// stored stay.
void FakeVaulto::forget_uploads() {
  std::lock_guard lock(model_->mu);
  model_->uploads.clear();
}

std::string FakeVaulto::changes_cursor() const {
  std::lock_guard lock(model_->mu);
  return std::to_string(model_->seq);
}

// The given number itself stays valid and lower ones are refused. A number above the current one
// refuses every cursor until the log has caught up.
void FakeVaulto::expire_cursors_before(std::uint64_t seq) {
  std::lock_guard lock(model_->mu);
  model_->expired_before = seq;
}

// Replaces the whole set, so a knob left out goes back to its default. To change a single one,
// start from knobs() and pass the altered copy.
void FakeVaulto::set_knobs(VaultoKnobs knobs) {
  std::lock_guard lock(model_->mu);
  model_->knobs = std::move(knobs);
}

VaultoKnobs FakeVaulto::knobs() const {
  std::lock_guard lock(model_->mu);
  return model_->knobs;
}

}  // namespace zelvane::fake
