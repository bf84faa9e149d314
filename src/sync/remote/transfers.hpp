#pragma once
// The requests with which sync changes or reads content on the Vaulto:
// folders, moves and renames, downloads into a temporary file, and uploads,
// in one request or with the tus 1.0.0 resumable protocol for large files
// and interrupted uploads.
//
// Threading: every call blocks its thread on the network and the disk and
// paces itself with the Throttle; run them on the blocking pool, one at a
// time per pair, never on the GTK main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/tarsel.hpp"
#include "sync/local/safe_fs.hpp"
#include "sync/remote/node_resp.hpp"
#include "sync/remote/throttle.hpp"
#include "sync/remote/upload_slot.hpp"

namespace zelvane::sync {

// Uploads above this size, and every resumed upload, use tus; one PATCH
// carries at most this much.
inline constexpr std::uint64_t kResumableChunk = 8388608;

// Texts of the errors these calls make themselves.
inline constexpr std::string_view kShortFile = "dosya kısaldı";
inline constexpr std::string_view kDigestMismatch = "indirilen içerik özeti tutmadı";

net::TarselResult<RNode> create_folder(const net::TarselSession& session, std::string_view parent_id,
                                       std::string_view name);

// A body with parent_id and/or name, each only when given.
net::TarselResult<RNode> update_remote_node(const net::TarselSession& session, std::string_view id,
                                            const std::optional<std::string>& new_parent_id,
                                            const std::optional<std::string>& new_name);

struct DownloadedFile {
  std::filesystem::path path;  // the temporary file this call created
  std::string sha256;          // lower-case hex of the bytes written
};

// Writes the node's content into a new file of its own inside tmp_dir (created
// exclusively, so two downloads never share one) and syncs it. On any failure
// the file it created is removed again and nothing else is touched. With a
// non-empty expected digest the content must match it exactly (lower-case
// hex); a mismatch is the item's Invalid kDigestMismatch, not a network
// failure of the whole round.
net::TarselResult<DownloadedFile> download_to_temp(const net::TarselSession& session, std::string_view node_id,
                                                   const std::filesystem::path& tmp_dir,
                                                   std::string_view expected_sha256, const Throttle& throttle);

struct UploadRequest {
  // The file, opened below the pair's root without following links, so an
  // item swapped for a link after the scan never uploads a file outside the
  // folder. Both are required.
  const SafeRoot* root = nullptr;
  std::string disk_path;            // relative to the root, as scanned
  std::string name;                 // the name on the server
  std::string sha256;               // the file's content hash, passed through to the node
  std::optional<std::string> parent_id;  // a new file in this folder
  std::optional<std::string> node_id;    // or a new version of this node
  std::optional<std::string> if_match;   // the digest the server must still have
  std::optional<std::string> conflict_name;  // keep the upload under this name when it does not match
  std::uint64_t size = 0;           // as the caller measured it
  std::int64_t mtime_ns = 0;        // as the caller measured it
};

// Stores the file and gives the stored node with req.sha256. The slot holds
// the unfinished upload before and after (see upload_slot.hpp): a failed
// attempt leaves the upload it made or resumed there, a finished one empties
// it, and one made from another version of the file is dropped unused.
net::TarselResult<RNode> upload_file(const net::TarselSession& session, const UploadRequest& req,
                                     const Throttle& throttle, UploadSlot& slot);

// A header number: visible ASCII, an optional "+" and decimal digits that fit
// 64 bits.
std::optional<std::uint64_t> parse_header_number(std::string_view value);

}  // namespace zelvane::sync
