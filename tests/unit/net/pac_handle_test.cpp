#include "net/pac_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zelvane::net {
namespace {

using namespace std::chrono_literals;

TEST(PacQuery, OnlySchemeHostAndNonDefaultPortReachTheScript) {
  struct Case { const char* in; const char* url; const char* host; };
  const Case cases[] = {
      {"https://[2001:db8::1]:8443/a/b?q=1#f", "https://[2001:db8::1]:8443/", "2001:db8::1"},
      {"https://Tarsel.Example.COM:443/x", "https://tarsel.example.com/", "tarsel.example.com"},
      {"http://127.0.0.1:8080/ws", "http://127.0.0.1:8080/", "127.0.0.1"},
      {"wss://t.example/ws", "wss://t.example/", "t.example"},
  };
  for (const auto& c : cases) {
    auto q = pac_query_for(c.in);
    ASSERT_TRUE(q) << c.in;
    EXPECT_EQ(q->url, c.url);
    EXPECT_EQ(q->host, c.host);
  }
  EXPECT_FALSE(pac_query_for("mailto:a@b"));
  EXPECT_FALSE(pac_query_for("not a url"));
}

// Answers each request on its own thread, counting what reaches it.
struct Worker {
  PacSender channel;
  pac::PacReceiver receiver;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread thread;
  explicit Worker(std::function<void(PacRequest&)> answer) {
    std::tie(channel, receiver) = pac::make_pac_channel();
    thread = std::thread([this, answer] {
      while (!stop) {
        PacRequest r;
        if (receiver.receive_for(std::chrono::milliseconds(10), r) != pac::PacReceiver::Status::Received) continue;
        ++seen;
        answer(r);
      }
    });
  }
  ~Worker() {
    stop = true;
    thread.join();
  }
};

TEST(PacResolve, CachesAnswersIncludingDirectFor300Seconds) {
  Worker worker([](PacRequest& r) {
    r.reply.send(r.host == "direct.example" ? std::nullopt : std::optional<std::string>("http://proxy:3128"));
  });
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PacHandle pac(worker.channel, [&] { return now; });
  EXPECT_EQ(pac.resolve("https://a.example/x"), "http://proxy:3128");
  EXPECT_EQ(pac.resolve("https://a.example/other?path"), "http://proxy:3128");
  EXPECT_EQ(worker.seen, 1);
  EXPECT_EQ(pac.resolve("https://direct.example/"), std::nullopt);
  EXPECT_EQ(pac.resolve("https://direct.example/"), std::nullopt);
  EXPECT_EQ(worker.seen, 2);
  now += 299s;
  pac.resolve("https://a.example/");
  EXPECT_EQ(worker.seen, 2);
  now += 1s;
  pac.resolve("https://a.example/");
  EXPECT_EQ(worker.seen, 3);
}

TEST(PacResolve, CacheBoundPrunesStaleThenEverything) {
  Worker worker([](PacRequest& r) { r.reply.send(std::nullopt); });
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PacHandle pac(worker.channel, [&] { return now; });
  for (int i = 0; i < 500; ++i) pac.resolve("https://h" + std::to_string(i) + ".example/");
  now += 301s;
  for (int i = 500; i < 512; ++i) pac.resolve("https://h" + std::to_string(i) + ".example/");
  EXPECT_EQ(pac.cache_size(), 512u);
  pac.resolve("https://one-more.example/");  // the 500 stale entries go
  EXPECT_EQ(pac.cache_size(), 13u);
  for (int i = 0; i < 499; ++i) pac.resolve("https://f" + std::to_string(i) + ".example/");
  EXPECT_EQ(pac.cache_size(), 512u);
  pac.resolve("https://overflow.example/");  // nothing stale: all go
  EXPECT_EQ(pac.cache_size(), 1u);
}

TEST(PacResolve, SilentDroppedOrGoneWorkerMeansDirectAndNothingCached) {
  {
    std::vector<PacRequest> held;  // never answered
    Worker worker([&](PacRequest& r) { held.push_back(std::move(r)); });
    PacHandle pac(worker.channel, {}, 50ms);
    EXPECT_EQ(pac.resolve("https://slow.example/"), std::nullopt);
    EXPECT_EQ(pac.cache_size(), 0u);
    pac.resolve("https://slow.example/");
    EXPECT_EQ(worker.seen, 2);  // asked again: timeouts are not remembered
    for (auto& r : held) r.reply.send(std::nullopt);
  }
  {
    Worker worker([](PacRequest& r) { PacRequest dropped = std::move(r); });
    PacHandle pac(worker.channel);
    EXPECT_EQ(pac.resolve("https://dropped.example/"), std::nullopt);
    EXPECT_EQ(pac.cache_size(), 0u);
  }
  PacSender closed;
  {
    auto [tx, rx] = pac::make_pac_channel();
    closed = tx;
  }  // the receiving end is gone
  PacHandle gone(closed);
  EXPECT_EQ(gone.resolve("https://gone.example/"), std::nullopt);
  EXPECT_EQ(gone.resolve("no host"), std::nullopt);
}

}  // namespace
}  // namespace zelvane::net
