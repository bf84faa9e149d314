#pragma once
// The requests with which sync changes or reads content on the Vaulto:
// folders, moves and renames, downloads into a temporary file, and uploads,
// in one request or with the tus 1.0.0 resumable protocol for large files
// and interrupted uploads. None of them gives the server a name of the
// client's own (own_names.hpp): such a request is refused as a clash.
//
// Threading: every call blocks its thread on the network and the disk and
// paces itself with the Throttle; run them on the blocking pool, one at a
// time per pair, never on the GTK main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/free_space.hpp"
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
inline constexpr std::string_view kSourceChanged = "dosya aktarım sırasında değişti";
inline constexpr std::string_view kDownloadTooLarge = "indirilen içerik boyut sınırını aştı";

// A download whose size the listing does not vouch for stops at this many
// bytes, or when the pair's file system would keep less than the reserve.
inline constexpr std::uint64_t kDownloadCap = std::uint64_t{64} << 30;
inline constexpr std::uint64_t kDownloadFreeReserve = core::kFreeSpaceFloor;

struct DownloadBound {
  std::uint64_t cap = kDownloadCap;
  std::uint64_t free_reserve = kDownloadFreeReserve;
};

net::TarselResult<RNode> create_folder(const net::TarselSession& session, std::string_view parent_id,
                                       std::string_view name);

// A body with parent_id and/or name, each only when given.
net::TarselResult<RNode> update_remote_node(const net::TarselSession& session, std::string_view id,
                                            const std::optional<std::string>& new_parent_id,
                                            const std::optional<std::string>& new_name);
// The one request that gives a node a name of the client's own: a
// set_aside_name, while a ring's other node takes its place (or as a ring
// is taken back). The ring gives the node a name of its own again before
// its round ends.
net::TarselResult<RNode> set_node_aside(const net::TarselSession& session, std::string_view id,
                                        const std::optional<std::string>& new_parent_id, std::string_view name);

struct DownloadedFile {
  std::filesystem::path path;  // the temporary file this call created
  std::string sha256;          // lower-case hex of the bytes written
  // The file as it stood once written and synced; a rename keeps all three.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;  // identity_stamp of the written file
};

// Writes the node's content into a new file of its own inside tmp_dir (created
// exclusively, so two downloads never share one) and syncs it. On any failure
// the file it created is removed again and nothing else is touched. With a
// non-empty expected digest the content must match it exactly (lower-case
// hex); a mismatch is the item's Invalid kDigestMismatch, not a network
// failure of the whole round. The body is bounded: with a digest and a
// positive expected size, one byte past that size ends it as a mismatch (it
// cannot match any more); otherwise the bound's cap or free-space reserve on
// tmp_dir's file system ends it with Invalid kDownloadTooLarge.
net::TarselResult<DownloadedFile> download_to_temp(const net::TarselSession& session, std::string_view node_id,
                                                   const std::filesystem::path& tmp_dir,
                                                   std::string_view expected_sha256, std::int64_t expected_size,
                                                   const Throttle& throttle, const DownloadBound& bound = {});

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
  // The identity the file had when sha256 was taken. The upload stops with
  // Invalid kSourceChanged, and leaves no upload in the slot, when the file
  // no longer has it before the first byte, after reading any chunk, or once
  // the last byte is read: its bytes would not be the hashed version.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t ino = 0;
  std::uint64_t birth = 0;  // identity_stamp; 0: not checked
  // The file's bytes as read_upload_body gave them, for a caller that hashed
  // what it sends; a one-request upload sends them without reading again
  // (and takes them: upload_file leaves this empty).
  std::optional<std::string> body;
};

// The whole file, no larger than kResumableChunk, for a caller that hashes
// the bytes it will send, so a small file is read once, not once for its
// hash and again for the body. Waits for the throttle first, as an upload
// does. Gives Invalid kSourceChanged unless the open file and the file at its
// path both have req's identity once the last byte is read; req's mtime must
// be settled (observed_identity) before the call, so any later write moves
// it. Other failures are Invalid with the file system's text.
net::TarselResult<std::string> read_upload_body(const UploadRequest& req, const Throttle& throttle);

// Stores the file and gives the stored node with req.sha256. The slot holds
// the unfinished upload before and after (see upload_slot.hpp): a failed
// attempt leaves the upload it made or resumed there, a finished one empties
// it, and one made from another version of the file is dropped unused.
// req.body, when given, is moved into the request and left empty.
net::TarselResult<RNode> upload_file(const net::TarselSession& session, UploadRequest& req,
                                     const Throttle& throttle, UploadSlot& slot);
net::TarselResult<RNode> upload_file(const net::TarselSession& session, UploadRequest&& req,
                                     const Throttle& throttle, UploadSlot& slot);

// The upload stopped because the file changed under it (kSourceChanged).
bool is_source_changed(const net::TarselError& e);

// A header number: visible ASCII, an optional "+" and decimal digits that fit
// 64 bits.
std::optional<std::uint64_t> parse_header_number(std::string_view value);

}  // namespace zelvane::sync
