/*
 * Keeps a file's unfinished resumable upload from one attempt to the next, as one text entry per
 * path in PairState. pending_upload_for decodes the entry, an UploadSlot holds the value while
 * upload_file runs, and record_upload_url writes back what the slot holds afterwards. Locations
 * read from the state pass the same check as those a server sends.
 */
#include "sync/remote/upload_slot.hpp"

#include <charconv>

#include "sync/transfer/upload_location.hpp"

namespace zelvane::sync {

namespace {

template <class T>
std::optional<T> parse_int(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12x" stops at the x and an overflowing value sets ec, so
  // both give nullopt.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// True for an empty string, so the caller tests the length too.
bool is_lower_hex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_usable_upload_location(std::string_view location) {
  if (!is_upload_location(location) || location.size() == kUploadsPrefix.size()) return false;
  // "#" separates location and source in the stored text.
  if (location.find_first_of("#\\") != std::string_view::npos) return false;
  std::string_view rest = location.substr(kUploadsPrefix.size());
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // Dot segments could resolve to a path outside the prefix: "a/../b" is refused at its second
    // segment.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::string encode_pending_upload(const PendingUpload& upload) {
  return upload.location + "#" + std::to_string(upload.source.size) + ":" + std::to_string(upload.source.mtime_ns) +
         ":" + upload.source.sha256;
}

std::optional<PendingUpload> decode_pending_upload(std::string_view stored) {
  const auto hash = stored.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  PendingUpload out;
  out.location = std::string(stored.substr(0, hash));
  if (!is_usable_upload_location(out.location)) return std::nullopt;
  const std::string_view binding = stored.substr(hash + 1);
  const auto c1 = binding.find(':');
  // Without a first colon c2 is npos as well, so one test covers both.
  const auto c2 = c1 == std::string_view::npos ? c1 : binding.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto size = parse_int<std::uint64_t>(binding.substr(0, c1));
  const auto mtime = parse_int<std::int64_t>(binding.substr(c1 + 1, c2 - c1 - 1));
  const auto sha = binding.substr(c2 + 1);
  if (!size || !mtime || sha.size() != 64 || !is_lower_hex(sha)) return std::nullopt;
  out.source = UploadSource{*size, *mtime, std::string(sha)};
  return out;
}

std::optional<PendingUpload> UploadSlot::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void UploadSlot::set(std::optional<PendingUpload> value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

// An entry that does not decode counts as no upload, but stays in the state.
std::optional<PendingUpload> pending_upload_for(const PairState& state, const std::string& path) {
  const auto it = state.uploads.find(path);
  if (it == state.uploads.end()) return std::nullopt;
  return decode_pending_upload(it->second);
}

void record_upload_url(PairState& state, const std::string& path, const UploadSlot& slot) {
  // One copy is both tested and encoded; an empty slot drops the path's entry.
  if (const auto value = slot.get()) state.uploads.insert_or_assign(path, encode_pending_upload(*value));
  else state.uploads.erase(path);
}

}  // namespace zelvane::sync
