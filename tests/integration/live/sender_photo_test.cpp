// The sender-photo cache against the fake Tarsel.

#include "live_fixture.hpp"

#include "live/sender_photo.hpp"

namespace zelvane::live::testing {
namespace {

using PhotoFuture = std::future<std::optional<std::filesystem::path>>;

PhotoFuture start_fetch(std::shared_ptr<BgShared> bg, std::string id, std::chrono::milliseconds limit = 2s) {
  auto p = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto f = p->get_future();
  fetch_sender_photo(bg, std::move(id), [p](std::optional<std::filesystem::path> r) { p->set_value(r); }, limit);
  return f;
}

std::optional<std::filesystem::path> fetch(std::shared_ptr<BgShared> bg, std::string id) {
  return start_fetch(std::move(bg), std::move(id)).get();
}

class PhotoTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    state_->runtime = runtime_.get();  // the fetch's time limit is a runtime timer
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

// The limit is a timer of the runtime on the session's sleeper: moving the
// session's clock past it ends the fetch, with no real wait and no thread.
TEST_F(PhotoTest, ASlowServerLosesToTheTimeLimitOnTheSessionTimer) {
  tarsel_.set_photo("slow", "image/png", "s");
  tarsel_.server().fault("GET", "/api/v1/directory/users/{id}/photo", fake::Fault::delayed(60s));
  auto client = net::make_http_client(ws_settings());
  BgEnv env;
  env.clock = &clock_;
  env.sleeper = &sleeper_;
  auto bg = make_bg_shared(*state_, {server(), kToken, "u-1", *client, *client}, {}, env);
  auto result = start_fetch(bg, "slow", 2s);
  ASSERT_TRUE(test::eventually([&] { return sleeper_.sleeping_for(2s); }, 10s));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);  // the server has not answered, the limit not passed
  clock_.advance(2s);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*bg->avatar_dir / "slow.png"));
  EXPECT_EQ(sleeper_.waiting(), 0u);
}

// Without a runtime there is no timer to bound a fetch: none is started.
TEST_F(PhotoTest, NoRuntimeNoFetch) {
  tarsel_.set_photo("p1", "image/png", "p");
  state_->runtime = nullptr;
  EXPECT_EQ(fetch(bg_, "p1"), std::nullopt);
  EXPECT_TRUE(tarsel_.server().requests("GET", "/api/v1/directory/**").empty());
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
