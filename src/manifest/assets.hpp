#pragma once
// The local pages compiled into the program, and the lookup behind the
// app://localhost scheme.
//
// An AssetSet is generated at build time by zt_embed (CMake:
// zt_embed_assets(target dir FUNCTION name)): every file below a directory as
// one Brotli stream under its key ("/index.html"), its content type and the
// sorted CSP hash sources of its scripts. Sets are immutable and live in the
// program image, so they may be read from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelvane::manifest {

struct AssetEntry {
  std::string_view key;                  // "/about.html"
  std::span<const unsigned char> brotli; // one Brotli stream
  std::string_view content_type;         // bare MIME type, "text/html"
  std::size_t size = 0;                  // decompressed length
};

class AssetSet {
 public:
  // entries must be sorted by key (zt_embed does that).
  constexpr AssetSet(std::span<const AssetEntry> entries, std::span<const std::string_view> script_digests)
      : entries_(entries), digests_(script_digests) {}

  // Exact key match, or nullptr.
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-<base64>'" for every script, sorted as texts.
  std::span<const std::string_view> script_digests() const { return digests_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> digests_;
};

// The real local pages (library zt_pages, built from pages/).
const AssetSet& embedded_pages();

// Decompresses one entry; fails when the stream is damaged or its length
// differs from the recorded one.
core::Result<std::string> decompress(const AssetEntry& entry);

// One answer of the app scheme.
struct LocalResponse {
  std::string bytes;
  std::string_view content_type;  // bare MIME type
  std::string_view charset;       // "utf-8" for text kinds, empty for images
  std::string_view key;           // the asset that answered, "/index.html"
};

// Answers a request of the app scheme. Takes either the full URL
// ("app://localhost/reply.html?key=1") or its path with query and fragment
// ("/reply.html?key=1"). The path is percent-decoded and looked up as itself,
// then with ".html", then with "/index.html", and last the connect page
// "/index.html"; none found (or a damaged stream) gives nothing, and the
// request fails.
std::optional<LocalResponse> serve_local(const AssetSet& assets, std::string_view url_or_path);

}  // namespace zelvane::manifest
