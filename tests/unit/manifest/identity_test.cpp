/*
 * Pins the values that the application context is built with: names, version, link schemes,
 * updater settings, window icon and the script given to pages. Product name and identifier are
 * compared with a literal and with a constant, so changing one means changing both places. Other
 * tests decode the updater key, sample icon pixels, parse versions and look for names in the page
 * script. Each test that needs a context builds its own from the fixture pages.
 */
#include "manifest/identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdio>

#include "manifest/page_api.hpp"
#include "zelvane/version.hpp"

namespace zelvane::manifest {

const AssetSet& fixture_pages();

namespace {

TEST(Identity, ContextCarriesIdentityPackageAndFacilities) {
  auto ctx = build_app_context(fixture_pages());
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->product_name, "Zelvane Tarsel");
  EXPECT_EQ(ctx->product_name, kAppName);
  EXPECT_EQ(ctx->identifier, "com.zelvane.tarsel");
  EXPECT_EQ(ctx->identifier, kAppId);
  EXPECT_EQ(ctx->version, "1.1.12");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 1, 12, "", ""}));
  EXPECT_EQ(ctx->package.name, "Zelvane Tarsel");
  EXPECT_EQ(ctx->package.authors, std::vector<std::string>{"Zelvane"});
  EXPECT_EQ(ctx->package.description, "Zelvane Tarsel masaüstü uygulaması");
  EXPECT_EQ(ctx->package.package_name, "zelvane-desktop");
  EXPECT_EQ(ctx->bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(ctx->bundle_icons.size(), 5u);

  EXPECT_EQ(ctx->deep_link_schemes, (std::vector<std::string>{"zelvanetarsel", "mailto"}));
  EXPECT_TRUE(ctx->updater_endpoints.empty());
  ASSERT_EQ(ctx->facility_settings.size(), 2u);
  const auto updater = nlohmann::json::parse(ctx->facility_settings.at("updater"));
  // The key is held twice, as a field and inside the updater's JSON settings, and the two must
  // agree.
  EXPECT_EQ(updater.at("pubkey"), ctx->updater_pubkey);
  EXPECT_TRUE(updater.at("endpoints").empty());

  EXPECT_TRUE(ctx->global_page_api);
  EXPECT_FALSE(ctx->csp);
  // Addresses are compared: the context points to the set instead of copying it, so the set has to
  // outlive it.
  EXPECT_EQ(ctx->assets, &fixture_pages());
  ASSERT_EQ(ctx->page_api_scripts.size(), 1u);
  EXPECT_EQ(ctx->page_api_scripts[0], page_api_script());
}

TEST(Identity, UpdaterPublicKeyDecodes) {
  auto ctx = build_app_context(fixture_pages());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->updater_pubkey.size(), 152u);
  const auto key = decode_minisign_pubkey(ctx->updater_pubkey);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->comment.size(), 56u);
  // The comment names the key id, least significant byte first as minisign prints it.
  char id[17];
  std::uint64_t v = 0;
  // Going from byte 7 down to byte 0 leaves byte 0 lowest: bytes 01 02 followed by six zeros give
  // 0x0201, printed as 0000000000000201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | key->key_id[static_cast<std::size_t>(i)];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(v));
  EXPECT_TRUE(key->comment.ends_with(id)) << key->comment;
  // sodium_init() returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(key->ed25519.data()), 1);

  EXPECT_FALSE(decode_minisign_pubkey("not base64!"));
  // 148 is a multiple of four, so the length is still valid for Base64 and the refusal must come
  // from the missing end of the content.
  EXPECT_FALSE(decode_minisign_pubkey(ctx->updater_pubkey.substr(0, 148)));
}

TEST(Identity, DefaultWindowIconHasRoundedCorners) {
  auto ctx = build_app_context(fixture_pages());
  ASSERT_TRUE(ctx);
  const auto& icon = ctx->default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row in four bytes with alpha last, so (1, 1) is at (32 + 1) * 4 + 3 =
  // 135.
  auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 16), 255);
  // An opaque middle of the top edge shows that only the corners are cleared, not the whole
  // border.
  EXPECT_EQ(alpha(16, 0), 255);
  EXPECT_GT(alpha(1, 1), 0);  // smoothed, not cut
  EXPECT_LT(alpha(1, 1), 255);
}

TEST(Identity, SemanticVersions) {
  EXPECT_EQ(SemVer::parse("1.1.12"), (SemVer{1, 1, 12, "", ""}));
  // The last two fields hold the pre-release and build parts without their leading signs.
  EXPECT_EQ(SemVer::parse("2.0.0-rc.1+b5"), (SemVer{2, 0, 0, "rc.1", "b5"}));
  for (const char* bad : {"", "1.1", "1.1.12.1", "01.1.1", "1.x.1", "1.1.1-", "1.1.1+", "-1.1.1"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(PageApi, ScriptDefinesTheContractNames) {
  const auto s = page_api_script();
  for (const char* name : {"__zelvaneBridge", "__zelvaneBridgeEvent", "__SHELL__", "data-shell-drag-region",
                           "plugin:event|listen", "toggle-maximize"}) {
    // Only the text is searched; the script is not run here.
    EXPECT_NE(s.find(name), std::string_view::npos) << name;
  }
  EXPECT_EQ(drag_command_key("move"), "plugin:window|start_dragging");
  EXPECT_EQ(drag_command_key("toggle-maximize"), "plugin:window|internal_toggle_maximize");
  // An action without a command gives an empty key.
  EXPECT_EQ(drag_command_key("resize"), "");
}

}  // namespace
}  // namespace zelvane::manifest
