/*
 * Answers page requests from Brotli-compressed assets held in memory. serve_local cuts the request
 * down to its path, percent-decodes it, tries a series of keys through AssetSet::find and unpacks
 * the match with decompress. Nothing is cached, so a repeated request unpacks its entry again. A
 * failed unpacking is logged here and reaches the caller only as no response.
 */
#include "manifest/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "core/log.hpp"

namespace zelvane::manifest {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes stay as they are, like a browser leaves them.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the sign: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing
    // "%2" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The path part of an app-scheme URL or of a bare path, without query or fragment.
std::string_view request_path(std::string_view in) {
  if (const auto scheme = in.find("://"); scheme != std::string_view::npos && scheme < in.find_first_of("/?#")) {
    in.remove_prefix(scheme + 3);
    const auto path = in.find_first_of("/?#");
    in = path == std::string_view::npos ? std::string_view{} : in.substr(path);
  }
  if (const auto end = in.find_first_of("?#"); end != std::string_view::npos) in = in.substr(0, end);
  return in;
}

bool is_text(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type == "application/json" ||
         content_type == "image/svg+xml";
}

}  // namespace

// Binary search: with unsorted entries it could miss a key that exists.
const AssetEntry* AssetSet::find(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

core::Result<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t out_size = out.size();
  const auto rc = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &out_size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  // out_size goes in as the capacity and comes back as the bytes written. A stream longer than
  // recorded fails in the decoder; a shorter one is caught by the comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size) {
    return core::fail("damaged asset " + std::string(entry.key));
  }
  return out;
}

std::optional<LocalResponse> serve_local(const AssetSet& assets, std::string_view url_or_path) {
  std::string path = percent_decode(request_path(url_or_path));
  // "/about/" becomes "about", and "/" becomes empty and so the index page.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const AssetEntry* entry = assets.find("/" + path);
  if (!entry) entry = assets.find("/" + path + ".html");
  if (!entry) entry = assets.find("/" + path + "/index.html");
  if (!entry) entry = assets.find("/index.html");
  if (!entry) return std::nullopt;

  auto bytes = decompress(*entry);
  if (!bytes) {
    log::error(log::target::app, "{}", bytes.error().message);
    return std::nullopt;
  }
  // The key is that of the entry found, so a fallback reports "/index.html", not the requested
  // path.
  return LocalResponse{std::move(*bytes), entry->content_type,
                       is_text(entry->content_type) ? std::string_view("utf-8") : std::string_view{}, entry->key};
}

}  // namespace zelvane::manifest
