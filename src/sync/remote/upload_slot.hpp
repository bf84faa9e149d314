#pragma once
// The unfinished resumable upload of one path: where it lives on the server
// and which version of the local file it was created from. A pair keeps it in
// its state between rounds; an upload whose file has changed since (size,
// modification time or content hash) is never resumed, so old and new bytes
// are never spliced into one file.
//
// Threading: the slot's lock is taken for single reads and writes only,
// never across a request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/pair/state.hpp"

namespace zelvane::sync {

// The local file version an upload was created from.
struct UploadSource {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  bool operator==(const UploadSource&) const = default;
};

struct PendingUpload {
  std::string location;  // "/api/v1/vaulto/uploads/…"
  UploadSource source;
  bool operator==(const PendingUpload&) const = default;
};

// A location the client will send its token to: is_upload_location, and
// besides an id after the prefix, no "#" or "\\" and no "." or ".." step,
// which the HTTP client would resolve to a path outside the uploads folder.
bool is_usable_upload_location(std::string_view location);

// The stored text: the location, then "#" and size, mtime and hash joined by
// ":". decode gives none for any other form (also for a bare location from an
// older state file, which therefore starts a new upload).
std::string encode_pending_upload(const PendingUpload& upload);
std::optional<PendingUpload> decode_pending_upload(std::string_view stored);

class UploadSlot {
 public:
  UploadSlot() = default;
  explicit UploadSlot(std::optional<PendingUpload> value) : value_(std::move(value)) {}
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;

  std::optional<PendingUpload> get() const;
  void set(std::optional<PendingUpload> value);

 private:
  mutable std::mutex mu_;
  std::optional<PendingUpload> value_;
};

// The path's entry of a pair's stored uploads, decoded.
std::optional<PendingUpload> pending_upload_for(const PairState& state, const std::string& path);

// After every attempt: a slot holding an upload stores it under the path,
// an empty slot removes the path.
void record_upload_url(PairState& state, const std::string& path, const UploadSlot& slot);

}  // namespace zelvane::sync
