#pragma once
// The application manifest: the program's fixed description of itself,
// compiled in from config/ and pages/ and built once at start-up into an
// AppContext that the window shell owns for the life of the process.
//
// Threading: build_app_context may run on any thread (start-up runs it on a
// thread of its own); the AppContext is immutable afterwards. The only thing
// that changes at run time is the PermissionAuthority made from it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/assets.hpp"
#include "manifest/permissions.hpp"

namespace zelvane::manifest {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none

  static std::optional<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

// Raw pixels, 4 bytes each (R, G, B, straight alpha), rows top to bottom.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  // Identity.
  std::string product_name;  // "Zelvane Tarsel"
  std::string version;       // "1.1.12"
  std::string identifier;    // "com.zelvane.tarsel"
  std::vector<std::string> bundle_icons;  // packaging only

  // Facility settings: facility name -> JSON text, "deep-link" and "updater".
  std::map<std::string, std::string> facility_settings;
  std::vector<std::string> deep_link_schemes;  // "zelvanetarsel", "mailto"
  std::vector<std::string> updater_endpoints;  // empty: set from the server at run time
  std::string updater_pubkey;                  // Base64 of a minisign public-key file

  // Application settings. No window is declared (all are made in code), the
  // page API goes into every page, and no content security policy is set by
  // the shell: the local pages carry their own.
  bool global_page_api = true;
  std::optional<std::string> csp;

  PackageInfo package;
  WindowIcon default_window_icon;  // 32 x 32, transparent rounded corners
  const AssetSet* assets = nullptr;

  std::shared_ptr<const PermissionTable> permission_table;
  ResolvedGrants fixed_grants;

  // Injected, in order, at the start of every page load in every web view.
  std::vector<std::string_view> page_api_scripts;
};

// Builds the manifest around an asset set (normally embedded_pages(), which
// must outlive the context). Fails only when the compiled-in configuration is
// broken, which the unit tests rule out.
core::Result<AppContext> build_app_context(const AssetSet& assets);

// The shell's permission authority, holding the fixed grants.
std::unique_ptr<PermissionAuthority> make_permission_authority(const AppContext& context);

// The decoded updater public key.
struct MinisignKey {
  std::string comment;            // "untrusted comment: ..."
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> ed25519{};
};
core::Result<MinisignKey> decode_minisign_pubkey(std::string_view base64_text);

}  // namespace zelvane::manifest
