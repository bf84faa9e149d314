#pragma once
// The server's brand: its display name and square PNG logo replace the
// product name and icon, and are cached per server under <data dir>/brand as
// "<key>.json" and "<key>.png" (key = sha256_hex of the server address).
//
// Threading: set_brand and get_brand run on the main thread (dispatcher);
// apply_brand wherever its caller runs. Each State field is locked alone and
// only for a copy or a change; the tray is reached through tray.hpp, which
// hands its work to the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "shell/state.hpp"

namespace zelvane::tray {

inline constexpr std::size_t kMaxLogoBytes = 262144;

// Arguments of the command set_brand.
struct BrandInput {
  std::string name;
  bool custom = false;
  std::optional<std::string> icon;  // data URL or plain Base64 of a PNG; null or absent: none
};
inline auto json_fields(core::json::For<BrandInput>) {
  using namespace core::json;
  return std::tuple{required("name", &BrandInput::name), required("custom", &BrandInput::custom),
                    field("icon", &BrandInput::icon)};
}

// The "<key>.json" record, compact, keys in this order.
struct CachedBrand {
  std::string name;
  bool custom = false;
};
inline auto json_fields(core::json::For<CachedBrand>) {
  using namespace core::json;
  return std::tuple{required("name", &CachedBrand::name), field("custom", &CachedBrand::custom)};
}

// What read_brand_cache finds for a server.
struct BrandCacheEntry {
  std::string name;
  bool custom = false;
  std::optional<std::string> logo;  // PNG bytes that passed validate_brand_logo
};

// The brand as the local pages read it.
struct BrandRecord {
  std::string name;
  std::optional<std::string> icon;    // "data:image/png;base64,..."
  std::optional<std::string> server;
};
core::json::Value brand_record_json(const BrandRecord& record);

struct LogoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The logo rule, in order: "too-large" (over 262144 bytes), "not-png" (no PNG
// signature), "decode", "size" (not square, or a side outside 16..512). The
// declared size is read from the header before any pixel is decoded, so a
// small file declaring a huge image is refused without allocating for it.
std::expected<LogoSize, std::string> validate_brand_logo(std::string_view bytes);

// Decoded RGBA pixels of a PNG (rows top to bottom).
core::Result<shell::RgbaImage> decode_png(std::string_view bytes);
// A PNG of the image (for files handed to the desktop).
core::Result<std::string> encode_png(const shell::RgbaImage& image);

std::filesystem::path brand_dir(const shell::State& state);
std::filesystem::path brand_icon_path(const std::filesystem::path& dir, std::string_view key);
std::optional<BrandCacheEntry> read_brand_cache(const std::filesystem::path& dir, std::string_view key);

// The command set_brand; never fails. Also marks the Tarsel page as ready.
void set_brand(shell::State& state, const BrandInput& input);

// The cached brand of the active server, used after it became active.
void apply_brand(shell::State& state);

BrandRecord load_cached_brand(shell::State& state);
// The command get_brand.
core::json::Value get_brand(shell::State& state);

}  // namespace zelvane::tray
