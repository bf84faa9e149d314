// The sender-photo cache against the fake Tarsel.

#include "live_fixture.hpp"

#include "live/sender_photo.hpp"

namespace zelvane::live::testing {
namespace {

std::optional<std::filesystem::path> fetch(std::shared_ptr<BgShared> bg, std::string id,
                                           std::chrono::milliseconds limit = 2s) {
  std::promise<std::optional<std::filesystem::path>> p;
  fetch_sender_photo(bg, std::move(id), [&](std::optional<std::filesystem::path> r) { p.set_value(r); }, limit);
  return p.get_future().get();
}

class PhotoTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    auto client = net::make_http_client(ws_settings());
    bg_ = make_bg_shared(*state_, {server(), kToken, "u-1", *client, *client}, {}, {});
  }
};

TEST_F(PhotoTest, StoresTypesWithinTheLimitsAndMarksMissingOnes) {
  tarsel_.set_photo("p1", "image/png; charset=binary", std::string(kMaxPhotoBytes, 'p'));
  tarsel_.set_photo("j1", "image/jpeg", "jpeg");
  tarsel_.set_photo("big", "image/png", std::string(kMaxPhotoBytes + 1, 'b'));
  tarsel_.set_photo("webp", "image/webp", "w");
  tarsel_.set_photo("caps", "IMAGE/PNG", "c");
  const auto dir = *bg_->avatar_dir;
  EXPECT_EQ(fetch(bg_, "p1"), dir / "p1.png");
  EXPECT_EQ(fetch(bg_, "j1"), dir / "j1.jpg");
  EXPECT_EQ(fetch(bg_, "big"), std::nullopt);
  EXPECT_EQ(fetch(bg_, "webp"), std::nullopt);
  EXPECT_EQ(fetch(bg_, "caps"), std::nullopt);
  EXPECT_EQ(fetch(bg_, "nobody"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "nobody.none"));
  EXPECT_FALSE(lookup_sender_photo(*bg_, "nobody").fetch);  // the marker is fresh
  EXPECT_EQ(lookup_sender_photo(*bg_, "p1").photo, dir / "p1.png");
  EXPECT_TRUE(lookup_sender_photo(*bg_, "big").fetch);
  // A later photo replaces the marker.
  tarsel_.set_photo("nobody", "image/png", "n");
  EXPECT_EQ(fetch(bg_, "nobody"), dir / "nobody.png");
  EXPECT_FALSE(std::filesystem::exists(dir / "nobody.none"));
  for (const auto& e : std::filesystem::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(PhotoTest, BadIdsNeverReachTheServer) {
  for (const std::string& id : {std::string(65, 'a'), std::string("a/b"), std::string("a.b"), std::string()}) {
    EXPECT_EQ(fetch(bg_, id), std::nullopt);
    EXPECT_FALSE(lookup_sender_photo(*bg_, id).fetch);
  }
  EXPECT_TRUE(tarsel_.server().requests("GET", "/api/v1/directory/**").empty());
}

// A photo past the cache's bound is refused by its declared length, or cut
// off once it passes the bound; the fake reports how much it got out.
TEST_F(PhotoTest, AHugePhotoIsNotReadWhole) {
  tarsel_.set_photo("huge", "image/png", "h");
  const std::uint64_t MiB = 1024 * 1024;
  std::size_t streams = 0;
  for (const bool declared : {true, false}) {
    tarsel_.server().clear_faults();
    tarsel_.server().fault("GET", "/api/v1/directory/users/{id}/photo",
                           fake::Fault::streamed(500 * MiB, declared));
    EXPECT_EQ(fetch(bg_, "huge"), std::nullopt) << declared;
    auto written = tarsel_.server().wait_for_streams(++streams, 30s);
    ASSERT_TRUE(written);
    EXPECT_LE(written->back(), 16 * MiB) << declared;
    EXPECT_FALSE(std::filesystem::exists(*bg_->avatar_dir / "huge.png"));
  }
}

TEST_F(PhotoTest, ASlowServerLosesToTheTimeLimit) {
  tarsel_.set_photo("slow", "image/png", "s");
  tarsel_.server().fault("GET", "/api/v1/directory/users/{id}/photo", fake::Fault::delayed(1500ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(bg_, "slow", 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(*bg_->avatar_dir / "slow.png"));
}

TEST(AvatarCache, PruneKeepsTheNewestAndFreshness) {
  test::TempDir dir;
  const auto base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 305; ++i) {
    const auto p = dir.path() / ("u" + std::to_string(i) + ".png");
    std::ofstream(p) << "x";
    std::filesystem::last_write_time(p, base + std::chrono::seconds(i));
  }
  prune_avatar_cache(dir.path());
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 300u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(std::filesystem::exists(dir.path() / ("u" + std::to_string(i) + ".png")));
  const auto future = dir.path() / "future.png";
  std::ofstream(future) << "x";
  std::filesystem::last_write_time(future, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(is_fresh_file(future));
  EXPECT_TRUE(is_fresh_file(dir.path() / "u300.png"));
  EXPECT_FALSE(is_fresh_file(dir.path() / "missing.png"));
}

}  // namespace
}  // namespace zelvane::live::testing
