/*
 * Turns the brand a page sends into the running program's name and logo, and brings it back from a
 * per-server cache later. set_brand cleans and checks the input, updates State, writes the JSON
 * record and the PNG, and then refreshes the tray; apply_brand updates State from the cache
 * instead. Both depend on the active server, whose address gives the file names. Reading goes
 * through read_brand_cache, which checks the logo again.
 */
#include "tray/brand.hpp"

#include <system_error>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "shell/org_name.hpp"
#include "tray/tray.hpp"
#include "tray/unread.hpp"
#include "live/live_api.hpp"

namespace zelvane::tray {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

std::filesystem::path brand_json_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".json");
}

void set_notifier_icon(shell::State& state, std::optional<std::filesystem::path> path) {
  state.live().set_notifier_icon(std::move(path));
}

void refresh_brand_in_tray(shell::State& state) {
  tray_tooltip(state);
  tray_icon_render(state);
}

}  // namespace

// An absent icon or server is written as null, so the three keys are present in every answer.
core::json::Value brand_record_json(const BrandRecord& record) {
  core::json::Value v = core::json::Value::object();
  v["name"] = record.name;
  v["icon"] = record.icon ? core::json::Value(*record.icon) : core::json::Value(nullptr);
  v["server"] = record.server ? core::json::Value(*record.server) : core::json::Value(nullptr);
  return v;
}

std::filesystem::path brand_dir(const shell::State& state) { return state.data_dir / "brand"; }

std::filesystem::path brand_icon_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".png");
}

// A missing, unreadable or unparsable JSON record means no entry at all. The PNG is optional: when
// it can't be read or fails the logo rule, the entry still carries the name, with no logo.
std::optional<BrandCacheEntry> read_brand_cache(const std::filesystem::path& dir, std::string_view key) {
  auto text = core::read_regular_file(brand_json_path(dir, key), core::kMaxSmallFileBytes);
  if (!text) return std::nullopt;
  auto cached = core::json::read<CachedBrand>(*text);
  if (!cached) return std::nullopt;
  BrandCacheEntry entry{std::move(cached->name), cached->custom, std::nullopt};
  if (auto logo = core::read_regular_file(brand_icon_path(dir, key), core::kMaxSmallFileBytes);
      logo && validate_brand_logo(*logo))
    entry.logo = std::move(*logo);
  return entry;
}

void set_brand(shell::State& state, const BrandInput& input) {
  const std::string display = input.custom ? shell::sanitize_org_name(input.name) : std::string(shell::kProductName);
  state.product_name.set(display);
  state.ui_ready.store(true);

  std::optional<std::string> logo;  // PNG bytes as sent
  std::optional<shell::RgbaImage> image;
  if (input.custom && input.icon) {
    std::string_view text = *input.icon;
    if (text.size() >= kDataUrlPrefix.size() && text.starts_with(kDataUrlPrefix)) text.remove_prefix(kDataUrlPrefix.size());
    // Both outputs are set only after Base64, the logo rule and the decoding have all succeeded. A
    // bad icon therefore counts as no icon: the name still applies and the brand icon is cleared.
    if (auto bytes = core::base64_decode(text); bytes && validate_brand_logo(*bytes)) {
      if (auto decoded = decode_png(*bytes)) {
        logo = std::move(*bytes);
        image = std::move(*decoded);
      }
    }
  }
  state.brand_icon.set(image);

  const auto server = state.server_url();
  // The cache files and the account entry are keyed by server, so without one the brand lives in
  // State only.
  if (!server) {
    refresh_brand_in_tray(state);
    return;
  }

  const std::filesystem::path dir = brand_dir(state);
  const std::string key = core::sha256_hex(*server);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The page sends its brand on every load and may send it in a loop: what
  // the cache holds already is not written again.
  (void)core::write_file_if_changed(brand_json_path(dir, key),
                                    core::json::write_compact(CachedBrand{display, input.custom}), false);
  const auto icon_path = brand_icon_path(dir, key);
  if (logo) {
    (void)core::write_file_if_changed(icon_path, *logo, false);
  } else {
    // A PNG left from an earlier brand would be read back by apply_brand beside the new name.
    std::filesystem::remove(icon_path, ec);
  }

  set_notifier_icon(state, logo ? std::optional(icon_path) : std::nullopt);

  if (input.custom) {
    bool changed = false;
    {
      // The guard ends before refresh_tray, which takes this same mutex while it builds the menu.
      std::lock_guard lock(state.settings.mutex());
      core::Account& account = core::account_entry(state.settings.record(), *server);
      if (account.org_name != display) {
        account.org_name = display;
        changed = true;
      }
    }
    if (changed) {
      core::save_settings(state.settings);
      refresh_tray(state);
    }
  }
  refresh_brand_in_tray(state);
}

void apply_brand(shell::State& state) {
  const auto server = state.server_url();
  if (!server) return;
  const std::filesystem::path dir = brand_dir(state);
  const std::string key = core::sha256_hex(*server);
  auto cached = read_brand_cache(dir, key);
  if (!cached) {
    refresh_brand_in_tray(state);
    return;
  }
  // A cached brand that isn't custom takes the built-in product name, not the name stored in its
  // record.
  state.product_name.set(cached->custom ? cached->name : std::string(shell::kProductName));
  std::optional<shell::RgbaImage> image;
  if (cached->logo)
    if (auto decoded = decode_png(*cached->logo)) image = std::move(*decoded);
  state.brand_icon.set(std::move(image));
  if (cached->logo) set_notifier_icon(state, brand_icon_path(dir, key));
  refresh_brand_in_tray(state);
}

// Mixes two sources: the icon comes from the active server's cache, the name from State, so a
// server with no cache still gets a name.
BrandRecord load_cached_brand(shell::State& state) {
  BrandRecord record;
  record.server = state.server_url();
  if (record.server) {
    if (auto cached = read_brand_cache(brand_dir(state), core::sha256_hex(*record.server)); cached && cached->logo)
      record.icon = std::string(kDataUrlPrefix) + core::base64_encode(*cached->logo);
  }
  record.name = state.product_name.get();
  return record;
}

core::json::Value get_brand(shell::State& state) { return brand_record_json(load_cached_brand(state)); }

}  // namespace zelvane::tray
