#pragma once
// The two listings of the Vaulto sync interface: the full snapshot, read page
// by page into a pair's remote tree, and the change feed after a cursor.
//
// Threading: both calls block their thread on the network (the session's
// client does the transfer); run them on the blocking pool, never on the GTK
// main thread. They touch nothing but their arguments.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tarsel.hpp"
#include "sync/pair/records.hpp"
#include "sync/remote/node_resp.hpp"

namespace zelvane::sync {

struct SnapPage {
  std::vector<RNode> items;
  std::string cursor;
  bool more = false;
  std::string changes_cursor;
};

inline auto json_fields(core::json::For<SnapPage>) {
  using namespace core::json;
  return std::tuple{field("items", &SnapPage::items), field("cursor", &SnapPage::cursor),
                    field("more", &SnapPage::more), field("changes_cursor", &SnapPage::changes_cursor)};
}

struct Change {
  std::string node_id;
  std::optional<RNode> node;  // none: the node is gone for this client
};

struct ChangesPage {
  std::vector<Change> items;
  std::string cursor;
  bool more = false;
};

// Limits of one snapshot.
inline constexpr std::size_t kSnapshotPageLimit = 1000;
inline constexpr std::size_t kSnapshotMaxPages = 1000;
inline constexpr std::size_t kSnapshotMaxNodes = 400000;

// Body bytes of one snapshot. A node of a real listing takes well under
// 1 KiB, so a full page stays far below the page bound and the largest
// listing allowed (kSnapshotMaxNodes) below the total; a server that sends
// more must not make the process hold it nor the state file repeat it
// every round.
struct SnapshotBounds {
  std::uint64_t page_bytes = 8ull << 20;
  std::uint64_t total_bytes = 256ull << 20;
};

// The bytes of a listed name that are kept. Longer names are cut on a
// character boundary to at least kKeptNameBytes - 3 bytes, which no
// portable name reaches, so the item stays blocked instead of vanishing
// (a vanished node would read as a remote deletion).
inline constexpr std::size_t kKeptNameBytes = 1024;
void bound_listed_name(RNode& node);

// "" when absent, else "&vaulto=" and the form-encoded value.
std::string vaulto_query_suffix(const std::optional<std::string>& vaulto);

// Strict decoders of the two page bodies; Invalid "error decoding response
// body" when a body does not decode.
net::TarselResult<SnapPage> decode_snap_page(std::string_view body);
net::TarselResult<ChangesPage> decode_changes_page(std::string_view body);

// One page of the feed after cursor, as the server gave it. A 422 (refused
// cursor) stays an Http error for the caller to recognise.
net::TarselResult<ChangesPage> fetch_changes(const net::TarselSession& session, std::string_view cursor,
                                             const std::optional<std::string>& vaulto);

// The remote root and everything below it, and the feed position at which
// the snapshot was taken.
struct RemoteSnapshot {
  NodeMap tree;
  std::string cursor;
};

// Reads every page and keeps the subtree of remote_id (nothing when it is
// missing or trashed; a trashed folder hides all below it). A snapshot the
// server did not finish within the page limit, or whose pages stop moving
// (more with an empty or an already used cursor), is refused with Invalid
// "snapshot incomplete" rather than taken as the whole tree: a partial tree
// would read as remote deletions.
// Failures: SyncError Tarsel with the request's error, or TooMany past
// kSnapshotMaxNodes nodes or past either byte bound.
std::expected<RemoteSnapshot, SyncError> fetch_snapshot(const net::TarselSession& session,
                                                        const std::string& remote_id,
                                                        const std::optional<std::string>& vaulto,
                                                        const SnapshotBounds& bounds = {});

// The round's form: on success the pair's tree and cursor are replaced; on
// failure the state is left as it was.
std::expected<void, SyncError> fetch_snapshot(RoundContext& context, const SnapshotBounds& bounds = {});

// The subtree walk on its own: root and descendants of a working map.
NodeMap subtree_of(const std::map<std::string, RNode>& nodes, const std::string& root_id);

}  // namespace zelvane::sync
