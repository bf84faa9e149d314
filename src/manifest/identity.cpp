/*
 * Builds the application context from configuration embedded as compressed assets, and parses the
 * version and key formats that go with it. build_app_context reads the JSON files through
 * config_text and config_json, fills the context, then resolves the permission grants; the first
 * failure ends it with an error instead of a partial context. make_permission_authority works from
 * the finished context. The updater key is stored there as text, and decode_minisign_pubkey is a
 * separate step for its caller.
 */
#include "manifest/identity.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iterator>

#include "core/base64.hpp"
#include "manifest/page_api.hpp"
#include "zelvane/version.hpp"

namespace zelvane::manifest {

// Generated from config/ by zt_embed.
const AssetSet& config_files();
// Generated from config/icons/32x32.png by zt_icon.
extern const unsigned char kDefaultWindowIcon[32 * 32 * 4];

namespace {

using OrderedJson = nlohmann::ordered_json;

core::Result<std::string> config_text(std::string_view key) {
  const auto* entry = config_files().find(key);
  if (!entry) return core::fail("missing configuration " + std::string(key));
  return decompress(*entry);
}

// Turns the parser's exception into an error that names the file, so callers handle a missing,
// damaged or malformed file the same way. The ordered JSON type keeps object keys in file order.
core::Result<OrderedJson> config_json(std::string_view key) {
  auto text = config_text(key);
  if (!text) return std::unexpected(text.error());
  try {
    return OrderedJson::parse(*text);
  } catch (const std::exception& e) {
    return core::fail(std::string(key) + ": " + e.what());
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, no sign: the semantic-versioning core form.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars stops at the first non-digit, so the end check rejects "3x". A value beyond 64 bits
  // sets ec and is rejected too.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut first because it may itself contain a dash: "1.2.3-rc.1+a-b" gives build
  // "a-b", then pre "rc.1", then the core "1.2.3". Both parts are only checked for being
  // non-empty.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, d1));
  const auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
  const auto patch = number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

core::Result<AppContext> build_app_context(const AssetSet& assets) {
  AppContext ctx;
  auto identity = config_json("/identity.json");
  if (!identity) return std::unexpected(identity.error());
  auto facilities = config_json("/facilities.json");
  if (!facilities) return std::unexpected(facilities.error());
  auto permissions = config_text("/permissions.json");
  if (!permissions) return std::unexpected(permissions.error());

  // at() and get() throw on a missing key or a wrong type; the handler below turns either into an
  // error result.
  try {
    const auto& id = *identity;
    ctx.product_name = id.at("product_name").get<std::string>();
    ctx.version = kAppVersion;
    ctx.identifier = id.at("identifier").get<std::string>();
    ctx.bundle_icons = id.at("bundle_icons").get<std::vector<std::string>>();

    // Each facility's settings are kept as serialized JSON text under its name, besides the few
    // values read out below.
    for (const auto& [name, value] : facilities->items()) ctx.facility_settings[name] = value.dump();
    ctx.deep_link_schemes = facilities->at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
    ctx.updater_endpoints = facilities->at("updater").at("endpoints").get<std::vector<std::string>>();
    ctx.updater_pubkey = facilities->at("updater").at("pubkey").get<std::string>();

    const auto& pkg = id.at("package");
    ctx.package.name = ctx.product_name;
    ctx.package.authors = pkg.at("authors").get<std::vector<std::string>>();
    ctx.package.description = pkg.at("description").get<std::string>();
    ctx.package.package_name = pkg.at("package_name").get<std::string>();
  } catch (const std::exception& e) {
    return core::fail(std::string("configuration: ") + e.what());
  }
  const auto version = SemVer::parse(ctx.version);
  if (!version) return core::fail("configuration: bad version " + ctx.version);
  ctx.package.version = *version;

  auto table = PermissionTable::parse(*permissions);
  if (!table) return std::unexpected(table.error());
  // The grants must be resolved before the table is moved into shared ownership below.
  auto grants = table->resolve_fixed();
  if (!grants) return std::unexpected(grants.error());
  ctx.permission_table = std::make_shared<const PermissionTable>(std::move(*table));
  ctx.fixed_grants = std::move(*grants);

  ctx.default_window_icon = {32, 32, {std::begin(kDefaultWindowIcon), std::end(kDefaultWindowIcon)}};
  // Only the address is kept, so the asset set must outlive the context.
  ctx.assets = &assets;
  ctx.page_api_scripts = {page_api_script()};
  return ctx;
}

std::unique_ptr<PermissionAuthority> make_permission_authority(const AppContext& context) {
  return std::make_unique<PermissionAuthority>(context.permission_table, context.fixed_grants);
}

core::Result<MinisignKey> decode_minisign_pubkey(std::string_view base64_text) {
  const auto file = core::base64_decode(base64_text);
  if (!file) return core::fail("public key is not Base64");
  const auto nl = file->find('\n');
  if (nl == std::string::npos || !file->ends_with('\n')) return core::fail("public key is not two lines");
  MinisignKey key;
  key.comment = file->substr(0, nl);
  // Takes what lies between the first newline and the final one: for "abc\nxyz\n", nl is 3 and the
  // size 8, giving 3 characters from position 4. If the only newline is the final one, the line is
  // empty and fails the length check below.
  const std::string_view line = std::string_view(*file).substr(nl + 1, file->size() - nl - 2);
  if (!key.comment.starts_with("untrusted comment: ") || line.find('\n') != std::string_view::npos) {
    return core::fail("public key is not two lines");
  }
  const auto raw = core::base64_decode(line);
  // 42 bytes are the 2-byte algorithm mark, 8 of key id and 32 of key; the exact size keeps both
  // copies below in range.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return core::fail("public key is not an Ed25519 key");
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.ed25519.begin());
  return key;
}

}  // namespace zelvane::manifest
