/*
 * Tests the path of a server's brand, a name and a logo, from raw input to the tray. The first
 * tests cover the pure steps: logo validation, PNG coding and name cleaning. The later ones call
 * set_brand, apply_brand and get_brand on a fake tray and check the places a brand ends up in: the
 * shared state, the tray tooltip and image, the notifier icon, the account record, and a cache of
 * one JSON file and one logo file per server. BrandFixture supplies a configured server, which the
 * cache needs for its file names.
 */
#include "tray/brand.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "shell/org_name.hpp"
#include "tray_fakes.hpp"

namespace zelvane::tray {
namespace {

using testing::TrayFixture;

// Makes a valid PNG of any size. The pixel bytes follow a pattern instead of being constant, so
// the image does not compress to almost nothing.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  shell::RgbaImage img{std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0), w, h};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_png(img);
  EXPECT_TRUE(png);
  return *png;
}

// PNG stores its integers with the most significant byte first; each cast keeps the low eight bits
// of the shifted value.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

TEST(BrandLogo, ValidationTable) {
  std::string exact = png_of(64, 64);
  exact.resize(kMaxLogoBytes, '\0');  // bytes after the end chunk are never read
  std::string over = exact + '\0';
  std::string huge = png_of(16, 16);
  // Offsets 16 and 20 are width and height: 8 bytes of signature, 4 of chunk length and 4 of chunk
  // type come first. The header checksum is left stale, so the expected "size" also shows that
  // dimensions are judged before anything is decoded.
  put_be32(huge, 16, 60000);  // declares 60000 x 60000 in a 1 kB file
  put_be32(huge, 20, 60000);
  std::string broken = png_of(32, 32);
  // The header chunk ends at byte 33, so 60 bytes keep the dimensions readable and the failure has
  // to come from decoding.
  broken.resize(60);  // header intact, pixel data cut

  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: accepted
  };
  // The expected errors pin the order of the checks: byte count, signature, dimensions, then a
  // full decode. A bare 8-byte signature therefore gets past "not-png" and fails as "decode",
  // while 4 bytes of it do not.
  const std::vector<Case> cases = {
      {"16", png_of(16, 16), ""},
      {"512", png_of(512, 512), ""},
      {"exactly the limit", exact, ""},
      {"one byte over", over, "too-large"},
      {"15", png_of(15, 15), "size"},
      {"513", png_of(513, 513), "size"},
      {"not square", png_of(100, 50), "size"},
      {"huge declared", huge, "size"},
      {"not png", "GIF89a....", "not-png"},
      {"short", std::string("\x89PNG", 4), "not-png"},
      {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), "decode"},
      {"broken data", broken, "decode"},
  };
  for (const auto& c : cases) {
    auto got = validate_brand_logo(c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    } else {
      // Stops here when a bad logo was accepted, because error() may only be read from a failed
      // result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

TEST(BrandLogo, DecodeAndEncodeRoundTrip) {
  shell::RgbaImage img{std::vector<std::uint8_t>(20 * 20 * 4), 20, 20};
  // The values wrap at 256 and differ between neighbouring channels, so a swapped channel order
  // would show up in the final comparison.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;  // opaque keeps colours exact
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  auto back = decode_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 20u);
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(BrandName, Sanitised) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(shell::sanitize_org_name(hundred), std::string(80, 'x'));
  // A name with nothing left after trimming falls back to the product name.
  EXPECT_EQ(shell::sanitize_org_name("   \t "), "Zelvane Tarsel");
  EXPECT_EQ(shell::sanitize_org_name(""), "Zelvane Tarsel");
  EXPECT_EQ(shell::sanitize_org_name("  Acme \n\t Corp  "), "Acme Corp");
  // Direction marks and control characters vanish without leaving a gap, whereas the wide space
  // U+3000 in the next case becomes a plain one.
  EXPECT_EQ(shell::sanitize_org_name("Ac\u202Eme\u200F\x01\u0085 Ltd"), "Acme Ltd");
  EXPECT_EQ(shell::sanitize_org_name("Şirket\u3000A.Ş."), "Şirket A.Ş.");
  EXPECT_EQ(shell::sanitize_org_name(std::string(79, 'a') + "éé"), std::string(79, 'a') + "é");  // counts characters
}

struct BrandFixture : TrayFixture {
  // Static because it runs to build the base class argument, before any part of this object
  // exists.
  static core::Settings with_server() {
    core::Settings s;
    s.server = "https://t.example";
    s.accounts.push_back({"https://t.example", "u1", "Ali", std::nullopt});
    return s;
  }
  BrandFixture() : TrayFixture(with_server()) {
    // Hooked up before setup() so that no icon change made during setup is missed.
    subsystems.on_set_notifier_icon = [this](std::optional<std::filesystem::path> p) { notifier_icon = std::move(p); };
    EXPECT_TRUE(setup());
  }
  // Hides the base member of the same name; here dir() is the brand cache directory, not the
  // temporary directory.
  std::filesystem::path dir() const { return state->data_dir / "brand"; }
  // Cache files are named after the SHA-256 of the server URL, which also keeps slashes and colons
  // out of the file name.
  std::string key() const { return core::sha256_hex("https://t.example"); }
  // The outer optional is empty until the notifier hook is called; the inner one is empty when the
  // call asked for the default icon.
  std::optional<std::optional<std::filesystem::path>> notifier_icon;
};

TEST(Brand, CustomBrandReplacesNameAndIconAndIsCached) {
  BrandFixture f;
  const std::string logo = png_of(32, 32);
  set_brand(*f.state, {"  Acme   Corp ", true, "data:image/png;base64," + core::base64_encode(logo)});
  EXPECT_EQ(f.state->product_name.get(), "Acme Corp");
  EXPECT_TRUE(f.state->ui_ready.load());
  ASSERT_TRUE(f.state->brand_icon.get());
  EXPECT_EQ(f.state->brand_icon.get()->width, 32u);
  EXPECT_EQ(f.backend->tooltip, "Acme Corp");
  EXPECT_EQ(f.backend->image->width, 32u);
  // The cache holds the cleaned name, not the raw input, while the logo file below keeps the PNG
  // bytes unchanged.
  EXPECT_EQ(*core::read_file(f.dir() / (f.key() + ".json")), R"({"name":"Acme Corp","custom":true})");
  EXPECT_EQ(*core::read_file(brand_icon_path(f.dir(), f.key())), logo);
  EXPECT_EQ(f.notifier_icon, std::optional(std::optional(brand_icon_path(f.dir(), f.key()))));
  {
    std::lock_guard lock(f.state->settings.mutex());
    EXPECT_EQ(f.state->settings.record().accounts[0].org_name, "Acme Corp");
  }
  // Must hold for the later check to mean anything: the first call did save the settings.
  ASSERT_TRUE(std::filesystem::exists(f.state->settings_path()));
  EXPECT_EQ(f.backend->menu->at("account:0").text, "Acme Corp — Ali");  // the tray was rebuilt

  // The same name again saves nothing.
  std::filesystem::remove(f.state->settings_path());
  set_brand(*f.state, {"Acme Corp", true, core::base64_encode(logo)});  // plain Base64 is accepted too
  EXPECT_FALSE(std::filesystem::exists(f.state->settings_path()));
  EXPECT_TRUE(f.state->brand_icon.get());

  const auto record = get_brand(*f.state);
  EXPECT_EQ(record.dump(), core::json::Value({{"name", "Acme Corp"},
                                              {"icon", "data:image/png;base64," + core::base64_encode(logo)},
                                              {"server", "https://t.example"}})
                               .dump());
}

TEST(Brand, NonCustomBrandClearsLogoAndCache) {
  BrandFixture f;
  const std::string logo = core::base64_encode(png_of(32, 32));
  set_brand(*f.state, {"Acme", true, logo});
  // The name and logo are passed again, but custom = false overrules both. The JSON file stays and
  // records the default name; only the logo file is deleted.
  set_brand(*f.state, {"Acme", false, logo});
  EXPECT_EQ(f.state->product_name.get(), "Zelvane Tarsel");
  EXPECT_FALSE(f.state->brand_icon.get());
  EXPECT_FALSE(std::filesystem::exists(brand_icon_path(f.dir(), f.key())));
  EXPECT_EQ(*core::read_file(f.dir() / (f.key() + ".json")), R"({"name":"Zelvane Tarsel","custom":false})");
  ASSERT_TRUE(f.notifier_icon);
  EXPECT_EQ(*f.notifier_icon, std::nullopt);  // reset
  EXPECT_EQ(get_brand(*f.state)["icon"], nullptr);
}

TEST(Brand, BadLogoInputMeansNoLogo) {
  BrandFixture f;
  // One icon for each way to fail: invalid Base64, a valid PNG that is too small, and valid Base64
  // that holds no PNG. The name is still applied each time.
  for (const std::string& icon : {std::string("data:image/png;base64,%%%"), core::base64_encode(png_of(15, 15)),
                                 core::base64_encode("not a png at all")}) {
    set_brand(*f.state, {"Acme", true, icon});
    EXPECT_EQ(f.state->product_name.get(), "Acme");
    EXPECT_FALSE(f.state->brand_icon.get()) << icon;
    EXPECT_FALSE(std::filesystem::exists(brand_icon_path(f.dir(), f.key())));
  }
}

TEST(Brand, WithoutServerNothingIsWritten) {
  TrayFixture f;
  ASSERT_TRUE(f.setup());
  set_brand(*f.state, {"Acme", true, core::base64_encode(png_of(16, 16))});
  EXPECT_EQ(f.state->product_name.get(), "Acme");
  EXPECT_EQ(f.backend->tooltip, "Acme");
  EXPECT_TRUE(f.state->brand_icon.get());
  // Without a server there is no cache key, so the brand lives in memory only. That is also why
  // get_brand reports a null icon below although brand_icon is set.
  EXPECT_FALSE(std::filesystem::exists(f.state->data_dir / "brand"));
  const auto record = get_brand(*f.state);
  EXPECT_EQ(record["name"], "Acme");
  EXPECT_EQ(record["icon"], nullptr);
  EXPECT_EQ(record["server"], nullptr);
}

TEST(Brand, ApplyRestoresFromCache) {
  BrandFixture f;
  const std::string logo = png_of(48, 48);
  // The cache is also accepted as an array, read by position as name and then custom.
  ASSERT_TRUE(core::write_atomic(f.dir() / (f.key() + ".json"), R"(["Cached Org", true])", false));
  ASSERT_TRUE(core::write_atomic(brand_icon_path(f.dir(), f.key()), logo, false));
  apply_brand(*f.state);
  EXPECT_EQ(f.state->product_name.get(), "Cached Org");
  ASSERT_TRUE(f.state->brand_icon.get());
  EXPECT_EQ(f.state->brand_icon.get()->width, 48u);
  EXPECT_EQ(f.backend->tooltip, "Cached Org");
  EXPECT_TRUE(f.notifier_icon);

  ASSERT_TRUE(core::write_atomic(f.dir() / (f.key() + ".json"), R"({"name":"Cached Org"})", false));
  apply_brand(*f.state);
  EXPECT_EQ(f.state->product_name.get(), "Zelvane Tarsel");  // custom absent = false
}

TEST(Brand, UnreadableCacheCountsAsAbsent) {
  BrandFixture f;
  // In turn: a duplicate member, text after the value, a name of the wrong type, and no name at
  // all. Each makes the whole entry unreadable.
  for (const char* text : {R"({"name":"A","name":"B"})", R"({"name":"A"} x)", R"({"name":1})", R"({"custom":true})"}) {
    ASSERT_TRUE(core::write_atomic(f.dir() / (f.key() + ".json"), text, false));
    EXPECT_FALSE(read_brand_cache(f.dir(), f.key())) << text;
  }
  // Unknown members are ignored and a missing custom reads as false, so this entry is usable.
  ASSERT_TRUE(core::write_atomic(f.dir() / (f.key() + ".json"), R"({"name":"A","extra":[1]})", false));
  ASSERT_TRUE(core::write_atomic(brand_icon_path(f.dir(), f.key()), "not png", false));
  auto entry = read_brand_cache(f.dir(), f.key());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "A");
  EXPECT_FALSE(entry->custom);
  EXPECT_FALSE(entry->logo);  // an invalid logo file counts as none

  f.state->product_name.set("Before");
  std::filesystem::remove(f.dir() / (f.key() + ".json"));
  apply_brand(*f.state);
  EXPECT_EQ(f.state->product_name.get(), "Before");  // nothing cached: the caller's values stay
}

}  // namespace
}  // namespace zelvane::tray
