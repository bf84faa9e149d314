#include "tray/unread.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tray_fakes.hpp"

namespace zelvane::tray {
namespace {

using testing::TrayFixture;

shell::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v = 10) {
  return shell::RgbaImage{std::vector<std::uint8_t>(std::size_t(w) * h * 4, v), w, h};
}

enum class Px { Disc, Ring, Same };

Px at(const shell::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
  if (std::memcmp(p, kDotDisc, 4) == 0) return Px::Disc;
  if (std::memcmp(p, kDotRing, 4) == 0) return Px::Ring;
  return Px::Same;
}

TEST(UnreadDot, PixelRuleFor32And10Pixels) {
  // 32 x 32: r = 7.04, centre (24.46, 7.54), ring out to 8.24.
  auto big = solid(32, 32);
  ASSERT_TRUE(draw_unread_dot(big));
  EXPECT_EQ(at(big, 24, 7), Px::Disc);
  EXPECT_EQ(at(big, 17, 7), Px::Disc);  // d = 6.96
  EXPECT_EQ(at(big, 16, 7), Px::Ring);  // d = 7.96
  EXPECT_EQ(at(big, 15, 7), Px::Same);  // d = 8.96
  EXPECT_EQ(at(big, 31, 0), Px::Same);  // the corner lies outside the ring
  EXPECT_EQ(at(big, 0, 31), Px::Same);
  int disc = 0;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) disc += at(big, x, y) == Px::Disc;
  EXPECT_GT(disc, 140);  // about pi * 7.04^2
  EXPECT_LT(disc, 170);

  // 10 x 10: the radius is the minimum 3.0, centre (6.5, 3.5).
  auto small = solid(10, 10);
  ASSERT_TRUE(draw_unread_dot(small));
  EXPECT_EQ(at(small, 3, 3), Px::Disc);  // d = 3.0 exactly
  EXPECT_EQ(at(small, 2, 3), Px::Ring);  // d = 4.0
  EXPECT_EQ(at(small, 1, 3), Px::Same);
}

TEST(UnreadDot, ShortOrEmptyImagesStayAsTheyAre) {
  auto shorter = solid(16, 16);
  shorter.pixels.pop_back();
  const auto before = shorter.pixels;
  EXPECT_FALSE(draw_unread_dot(shorter));
  EXPECT_EQ(shorter.pixels, before);
  shell::RgbaImage empty{{}, 0, 16};
  EXPECT_FALSE(draw_unread_dot(empty));
  shell::RgbaImage lying{std::vector<std::uint8_t>(64), 0x10000, 0x10000};  // w * h * 4 overflows 32 bits
  EXPECT_FALSE(draw_unread_dot(lying));
}

TEST(Unread, CountCrossingZeroRedrawsAndEveryChangeRetitles) {
  TrayFixture f;
  f.make_host();
  f.host->default_icon = solid(32, 32);
  ASSERT_TRUE(f.tray_api->setup(f.host));
  const int base = f.backend->image_sets;

  set_unread(*f.state, 5);
  EXPECT_EQ(f.backend->image_sets, base + 1);
  EXPECT_EQ(at(*f.backend->image, 24, 7), Px::Disc);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel — 5 unread");
  EXPECT_EQ(f.window->title, "Zelvane Tarsel — 5 unread");
  EXPECT_EQ(f.window->badge, 5u);

  set_unread(*f.state, 7);
  EXPECT_EQ(f.backend->image_sets, base + 1);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel — 7 unread");
  EXPECT_EQ(f.window->badge, 7u);

  set_unread(*f.state, 0);
  EXPECT_EQ(f.backend->image_sets, base + 2);
  EXPECT_EQ(at(*f.backend->image, 24, 7), Px::Same);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel");
  EXPECT_EQ(f.window->title, "Zelvane Tarsel");
  EXPECT_EQ(f.window->badge, std::nullopt);
  EXPECT_FALSE(f.window->icon);  // no brand icon: the window keeps its own

  // Through the connection the other subsystems use.
  f.state->tray_api().set_unread(3);
  EXPECT_EQ(f.state->unread.load(), 3u);
}

TEST(Unread, BrandIconIsDrawnWithDotAndGivenToTheWindowWithout) {
  TrayFixture f;
  ASSERT_TRUE(f.setup());
  f.state->brand_icon.set(solid(32, 32, 99));
  f.window->present = false;
  set_unread(*f.state, 1);  // no main window: only the tray changes
  EXPECT_EQ(f.window->badge_sets, 0);
  EXPECT_EQ(at(*f.backend->image, 24, 7), Px::Disc);
  f.window->present = true;
  tray_icon_render(*f.state);
  ASSERT_TRUE(f.window->icon);
  EXPECT_EQ(f.window->icon->pixels, solid(32, 32, 99).pixels);
}

TEST(Unread, NoImageSourceLeavesTheIconAlone) {
  TrayFixture f;
  ASSERT_TRUE(f.setup());
  set_unread(*f.state, 2);
  EXPECT_EQ(f.backend->image_sets, 0);
  EXPECT_EQ(f.backend->tooltip, "Zelvane Tarsel — 2 unread");
}

}  // namespace
}  // namespace zelvane::tray
