#pragma once
// The fake Vaulto: the sync interface of the Tarsel's file service, served by
// the fake server. It keeps one node table in which every node belongs to a
// Vaulto (the `vaulto` query value; "" is the user's own), a change log whose
// cursors are decimal sequence numbers, file contents with their SHA-256,
// simple and tus 1.0.0 uploads, policy refusals and a quota. Every version a
// file node ever held is kept in its history, whatever befalls the node
// after, so a test can ask whether one node ever held two files.
//
//   FakeTarsel tarsel;                       // installs the routes
//   auto& v = tarsel.vaulto();
//   auto root = v.add_folder(std::nullopt, "Belgeler");
//   v.add_file(root, "a.txt", "hello");
//
// Routes (all answer 401 to an unknown bearer token):
//   GET    /api/v1/vaulto/sync/snapshot?limit&cursor[&vaulto]   {items,cursor,more,changes_cursor}
//   GET    /api/v1/vaulto/sync/changes?limit&cursor[&vaulto]    {items:[{node_id,node}],cursor,more};
//          an unknown or expired cursor answers 422
//   POST   /api/v1/vaulto/folders            {parent_id?,name} → 201 node (no parent: at the top);
//                                             409 on a name clash
//   GET    /api/v1/vaulto/nodes/{id}         the node
//   PATCH  /api/v1/vaulto/nodes/{id}         {parent_id?,name?} → node; 409 on a name clash
//   DELETE /api/v1/vaulto/nodes/{id}         moves the node into the trash → 204
//   GET    /api/v1/vaulto/nodes/{id}/content the bytes
//   PUT    /api/v1/vaulto/files?parent&name&conflict=fail[&conflict_name] or ?node[&conflict_name]
//          If-Match "\"sha\"" guards a new version; a stale one keeps the upload under
//          conflict_name when given, else 412
//   POST   /api/v1/vaulto/uploads            tus creation → 201 Location
//   HEAD   /api/v1/vaulto/uploads/{uid}      Upload-Offset, Upload-Length
//   PATCH  /api/v1/vaulto/uploads/{uid}      appends at Upload-Offset (409 when it differs); the
//          final one stores the file and answers X-Vaulto-Node
// Refusals: a name matching a blocked suffix answers 422 with a body naming
// "/blocked"; going over the quota answers 507.
//
// Threading: every member may be called from any thread; the model has one
// lock, held only for short steps, never while the server writes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_tarsel/server.hpp"

namespace zelvane::fake {

struct VaultoNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind = "file";  // "folder" or a file kind
  std::string name;
  std::string content;        // files
  std::optional<std::string> trashed_at;
  std::string role = "owner";
  std::string vaulto;         // which Vaulto lists it ("" = the user's own)
};

// One content a file node held, as it came (made, uploaded or set by a test).
struct VaultoVersion {
  std::uint64_t seq = 0;  // the change-log number that made it
  std::string path;       // the node's path then: names from the top of its Vaulto, joined by '/'
  std::string sha256;
  std::uint64_t size = 0;
  std::string head;  // its first bytes, at most kHeadBytes: enough for a test's tag, never a copy of large files
  static constexpr std::size_t kHeadBytes = 64;
};

// Misbehaviour of the Vaulto routes beyond the server's own faults (status per
// call, delays and bodies cut short are set on server().fault()).
struct VaultoKnobs {
  std::size_t page_size = 1000;           // at most this many items per page (and at most `limit`)
  bool snapshot_more_empty_cursor = false;  // every snapshot page says more with an empty cursor
  bool snapshot_always_more = false;        // every snapshot page says more (next cursor advances, wraps)
  bool changes_more_empty_cursor = false;   // every change page says more with an empty cursor
  bool upper_case_sha = false;              // listings and nodes give the digest in upper case
  std::map<std::string, std::string> sha_override;  // node id -> digest the listings give instead
  std::optional<std::string> upload_location;       // tus creation answers this Location instead
  bool omit_node_header = false;                    // final PATCH answers without X-Vaulto-Node
  std::optional<std::uint64_t> head_upload_length;  // HEAD reports this Upload-Length instead
  std::optional<std::uint64_t> patch_accept_limit;  // take at most this many bytes per PATCH
  std::vector<std::string> blocked_suffixes;        // names ending so are refused with 422 "/blocked"
  std::optional<std::uint64_t> quota_bytes;         // total file bytes allowed, else 507

  // Names far beyond any file system's, without the fake holding them: node
  // id -> listings and the change feed give its name followed by "x" up to
  // this many bytes.
  std::map<std::string, std::size_t> listed_name_bytes;
  // Called once a PUT body or a PATCH's bytes are taken, before the answer
  // goes out, with the bytes that upload holds so far: a test changes its
  // local file at that moment of a transfer. Runs under the model's lock on
  // the server's thread, so it must not call back into this object.
  std::function<void(std::uint64_t received)> after_upload_bytes;
  // Called as a snapshot or change-feed request arrives, before it is
  // answered, under the model's lock: a test saves a local file while the
  // round waits for the server.
  std::function<void()> before_listing;
  // Called as a deletion has been taken, before it is answered, under the
  // model's lock: a test puts a file back while the round deletes.
  std::function<void()> after_delete;
  // Called as a file's content is asked for, before it is answered, under
  // the model's lock: a test saves a local file between the round's look at
  // it and the download that replaces it.
  std::function<void()> before_content;
};

// One tus upload as the fake holds it.
struct VaultoUpload {
  std::string id;
  std::uint64_t length = 0;
  std::string data;
  std::map<std::string, std::string> metadata;  // decoded Upload-Metadata
};

class FakeVaulto {
 public:
  using Authorise = std::function<bool(const Request&)>;

  // Installs the routes on server; authorise decides whether a request's
  // bearer token is known.
  FakeVaulto(Server& server, Authorise authorise);
  ~FakeVaulto();
  FakeVaulto(const FakeVaulto&) = delete;
  FakeVaulto& operator=(const FakeVaulto&) = delete;

  // Model. Ids are 36 characters of hexadecimal digits and dashes. Each call
  // that changes a node appends to the change log.
  std::string add_folder(std::optional<std::string> parent_id, std::string name, std::string vaulto = {});
  std::string add_file(std::optional<std::string> parent_id, std::string name, std::string content,
                       std::string vaulto = {});
  // Inserts or replaces a node as given (an empty id gets a new one).
  std::string put_node(VaultoNode node);
  void set_content(const std::string& id, std::string content);
  void rename(const std::string& id, std::optional<std::string> parent_id, std::optional<std::string> name);
  void trash(const std::string& id);
  // Removes the node for good; the change log reports it with a null node.
  void erase(const std::string& id);

  // Forgets every node, version, upload, listed name and knob, as a new fake
  // holds none, for a test that runs many scenarios each on its own: one
  // scenario's checks then walk only what that scenario made. Ids and change
  // numbers go on from where they were, so nothing given out before names
  // anything made after, and every earlier cursor answers 422.
  void reset();

  std::optional<VaultoNode> node(const std::string& id) const;
  std::vector<VaultoNode> nodes() const;
  // The live (untrashed) child of a folder with that name.
  std::optional<VaultoNode> child(const std::optional<std::string>& parent_id, const std::string& name) const;
  std::optional<VaultoUpload> upload(const std::string& id) const;
  std::vector<VaultoUpload> uploads() const;
  void forget_uploads();
  // Every version a file node has held, oldest first; kept across renames,
  // moves, trash, restore and erase. Empty for folders and unknown ids.
  std::vector<VaultoVersion> history(const std::string& id) const;
  // The history of every file node that ever held content, by node id.
  std::map<std::string, std::vector<VaultoVersion>> histories() const;
  // Every node name a snapshot or change page has given out so far, to any
  // client (what a second device could have been shown).
  std::set<std::string> listed_names() const;

  // The change log: the cursor of its current end, and cursors before `seq`
  // made stale (they then answer 422).
  std::string changes_cursor() const;
  void expire_cursors_before(std::uint64_t seq);

  void set_knobs(VaultoKnobs knobs);
  VaultoKnobs knobs() const;

  static std::string sha256_hex(const std::string& bytes);

 private:
  struct Model;
  struct Routes;  // the routes on the model, registered by kind of request
  std::shared_ptr<Model> model_;
};

}  // namespace zelvane::fake
