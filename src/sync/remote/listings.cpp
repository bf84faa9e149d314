/*
 * Reads the two listings page by page, checks their shape strictly and keeps the nodes below one
 * root. A snapshot gathers its pages in a working map keyed by id and is cut down to the root's
 * subtree after the last page, because a child may be listed before its parent. The change feed is
 * fetched one page at a time, and its caller follows the cursor. Node names are bounded as each
 * page is decoded, before anything is stored. Failures return early, so no partial listing gets
 * out.
 */
#include "sync/remote/listings.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/url.hpp"
#include "sync/local/unicode.hpp"
#include "sync/remote/request.hpp"

namespace zelvane::sync {

namespace {


net::TarselError undecodable() { return net::TarselError::invalid(std::string(kUndecodable)); }

// A Change: [node_id, node?] or {node_id, node?}; a null or absent node is none.
bool read_change(const core::json::Value& j, Change& out) {
  const core::json::Value* id = nullptr;
  const core::json::Value* node = nullptr;
  if (j.is_object()) {
    if (const auto it = j.find("node_id"); it != j.end()) id = &*it;
    if (const auto it = j.find("node"); it != j.end()) node = &*it;
  } else if (j.is_array()) {
    // The array form is positional: ["n1"] carries an id alone and so means no node, while a third
    // element refuses the change.
    if (j.size() > 2) return false;
    if (!j.empty()) id = &j[0];
    if (j.size() == 2) node = &j[1];
  } else {
    return false;
  }
  if (id == nullptr || !id->is_string()) return false;
  out.node_id = id->get<std::string>();
  out.node.reset();
  if (node != nullptr && !node->is_null()) {
    auto n = core::json::from_value<RNode>(*node);
    // A node that is present but does not decode fails the change; leaving it as none would read
    // as the node being gone.
    if (!n) return false;
    bound_listed_name(*n);
    out.node = std::move(*n);
  }
  return true;
}

}  // namespace

void bound_listed_name(RNode& node) {
  if (node.name.size() <= kKeptNameBytes) return;
  node.name.resize(utf8_cut_bytes(node.name, kKeptNameBytes).size());
  // Shrinking the size alone keeps the old capacity, so this asks for the memory of the long name
  // to be given back.
  node.name.shrink_to_fit();
}

std::string vaulto_query_suffix(const std::optional<std::string>& vaulto) {
  if (!vaulto) return {};
  return "&vaulto=" + core::form_urlencode(*vaulto);
}

net::TarselResult<SnapPage> decode_snap_page(std::string_view body) {
  auto page = core::json::read<SnapPage>(body);
  if (!page) return std::unexpected(undecodable());
  for (auto& item : page->items) bound_listed_name(item);
  return std::move(*page);
}

net::TarselResult<ChangesPage> decode_changes_page(std::string_view body) {
  // parse() refuses a key given twice anywhere, which covers every record here.
  const auto doc = core::json::parse(body);
  if (!doc) return std::unexpected(undecodable());
  const core::json::Value* items = nullptr;
  const core::json::Value* cursor = nullptr;
  const core::json::Value* more = nullptr;
  if (doc->is_object()) {
    if (const auto it = doc->find("items"); it != doc->end()) items = &*it;
    if (const auto it = doc->find("cursor"); it != doc->end()) cursor = &*it;
    if (const auto it = doc->find("more"); it != doc->end()) more = &*it;
  } else if (doc->is_array()) {
    if (doc->size() > 3) return std::unexpected(undecodable());
    if (doc->size() > 0) items = &(*doc)[0];
    if (doc->size() > 1) cursor = &(*doc)[1];
    if (doc->size() > 2) more = &(*doc)[2];
  } else {
    return std::unexpected(undecodable());
  }
  ChangesPage page;
  // Absent parts keep their defaults, so {} is an empty last page, but a part that is present with
  // the wrong type, null included, refuses the body. In the array form [[["n1"]],"c2",true] gives
  // one change without a node for n1, the cursor c2 and more set.
  if (items != nullptr) {
    if (!items->is_array()) return std::unexpected(undecodable());
    for (const auto& j : *items) {
      Change c;
      if (!read_change(j, c)) return std::unexpected(undecodable());
      page.items.push_back(std::move(c));
    }
  }
  if (cursor != nullptr) {
    if (!cursor->is_string()) return std::unexpected(undecodable());
    page.cursor = cursor->get<std::string>();
  }
  if (more != nullptr) {
    if (!more->is_boolean()) return std::unexpected(undecodable());
    page.more = more->get<bool>();
  }
  return page;
}

net::TarselResult<ChangesPage> fetch_changes(const net::TarselSession& session, std::string_view cursor,
                                             const std::optional<std::string>& vaulto) {
  const std::string path = "/api/v1/vaulto/sync/changes?limit=" + std::to_string(kSnapshotPageLimit) +
                           "&cursor=" + core::form_urlencode(cursor) + vaulto_query_suffix(vaulto);
  auto r = send_checked(session, net::tarsel_request(session, "GET", path));
  if (!r) return std::unexpected(r.error());
  return decode_changes_page(r->body);
}

NodeMap subtree_of(const std::map<std::string, RNode>& nodes, const std::string& root_id) {
  NodeMap tree;
  const auto root = nodes.find(root_id);
  if (root == nodes.end() || root->second.trashed_at) return tree;
  // Keys and pointers refer into nodes, which must stay unchanged during the walk; the tree
  // receives copies.
  std::unordered_map<std::string_view, std::vector<const RNode*>> children;
  for (const auto& [id, n] : nodes)
    if (n.parent_id) children[*n.parent_id].push_back(&n);
  tree.emplace(root_id, root->second);
  std::vector<std::string_view> work{root->first};
  while (!work.empty()) {
    const std::string_view id = work.back();
    work.pop_back();
    const auto it = children.find(id);
    if (it == children.end()) continue;
    for (const RNode* child : it->second) {
      // Skipping a trashed child before it is queued also leaves out everything below it, whether
      // or not those nodes are marked themselves.
      if (child->trashed_at) continue;
      // A cycle of parent links back into the tree must not loop forever.
      if (!tree.emplace(child->id, *child).second) continue;
      if (child->is_folder()) work.push_back(child->id);
    }
  }
  return tree;
}

std::expected<RemoteSnapshot, SyncError> fetch_snapshot(const net::TarselSession& session,
                                                        const std::string& remote_id,
                                                        const std::optional<std::string>& vaulto,
                                                        const SnapshotBounds& bounds) {
  auto tarsel = [](net::TarselError e) { return std::unexpected(SyncError::from_tarsel(std::move(e))); };
  if (!session.client) return tarsel(net::TarselError::network("no client"));
  std::uint64_t total = 0;
  std::map<std::string, RNode> working;
  std::string request_cursor;
  std::string kept_cursor;
  std::set<std::string> used_cursors;
  bool finished = false;
  for (std::size_t page_no = 0; page_no < kSnapshotMaxPages; ++page_no) {
    const std::string path = "/api/v1/vaulto/sync/snapshot?limit=" + std::to_string(kSnapshotPageLimit) +
                             "&cursor=" + core::form_urlencode(request_cursor) + vaulto_query_suffix(vaulto);
    net::HttpRequest request = net::tarsel_request(session, "GET", path);
    // What is left of the total is the page's bound once it is the smaller.
    request.max_body = std::min(bounds.page_bytes, bounds.total_bytes - total);
    auto sent = session.client->send_blocking(std::move(request));
    if (!sent) {
      if (sent.error().too_large) return std::unexpected(SyncError::too_many());
      return tarsel(net::network_error(sent.error()));
    }
    auto r = net::check_status(std::move(*sent));
    if (!r) return tarsel(r.error());
    total += r->body.size();
    auto page = decode_snap_page(r->body);
    if (!page) return tarsel(page.error());
    // The first page's feed position is kept so that changes made while later pages are read come
    // after it and reach the pair through the feed.
    if (page_no == 0) kept_cursor = page->changes_cursor;
    for (auto& item : page->items) {
      // The key is a copy because the item, its id included, is moved into the map. A node listed
      // on two pages keeps the later record and counts once towards the node limit.
      std::string id = item.id;
      working.insert_or_assign(std::move(id), std::move(item));
    }
    if (working.size() > kSnapshotMaxNodes)
      return std::unexpected(SyncError::too_many());
    if (!page->more) {
      finished = true;
      break;
    }
    // The first request's empty cursor is recorded too. If "" is answered with "a" and "a" with
    // "a" again, the second answer finds its cursor used and the loop stops unfinished.
    used_cursors.insert(request_cursor);
    if (page->cursor.empty() || used_cursors.contains(page->cursor)) break;
    request_cursor = std::move(page->cursor);
  }
  // Reached with finished unset when the cursors stop moving or the page limit runs out while more
  // is still set.
  if (!finished) return tarsel(net::TarselError::invalid("snapshot incomplete"));
  return RemoteSnapshot{subtree_of(working, remote_id), std::move(kept_cursor)};
}

std::expected<void, SyncError> fetch_snapshot(RoundContext& context, const SnapshotBounds& bounds) {
  auto snap = fetch_snapshot(context.session, context.pair.remote_id, context.pair.vaulto, bounds);
  if (!snap) return std::unexpected(snap.error());
  // Tree and cursor are replaced together, since the feed after this cursor applies to this tree.
  // A missing or trashed root is a success with an empty tree, which replaces the old one as well.
  context.state.tree = std::move(snap->tree);
  context.state.cursor = std::move(snap->cursor);
  return {};
}

}  // namespace zelvane::sync
