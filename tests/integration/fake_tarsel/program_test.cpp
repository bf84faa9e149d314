// The fake-tarsel program as scripts/run --demo and end-to-end tests use it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "curl_client.hpp"
#include "fake_tarsel/server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::fake {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kDemoToken = "demo-token-0123456789abcdef";

// The first line, once it is complete.
std::optional<std::string> first_line(test::Child& child) {
  std::optional<std::string> line;
  test::eventually([&] {
    const auto out = child.output();
    const auto nl = out.find('\n');
    if (nl != std::string::npos) line = out.substr(0, nl);
    return line.has_value();
  }, 10s);
  return line;
}

TEST(FakeTarselProgram, PrintsBaseUrlFirstServesTheDemoAccountAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::Child child(ZT_FAKE_TARSEL_BINARY, {"--token", kDemoToken}, {});
    const auto url = first_line(child);
    ASSERT_TRUE(url) << child.output();
    EXPECT_TRUE(std::regex_match(*url, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*)"))) << *url;

    testing::Client client;
    const auto me = client.get(*url + "/api/v1/me", {std::string("Authorization: Bearer ") + kDemoToken});
    EXPECT_EQ(me.status, 200);
    EXPECT_THAT(me.body, HasSubstr(R"("id":"u-demo")"));
    EXPECT_EQ(client.get(*url + "/api/v1/me", {"Authorization: Bearer wrong-token-000000000000"}).status, 401);
    // The demo account is signed in on the web page, ready to be linked.
    EXPECT_THAT(client.get(*url + "/app.js").body, HasSubstr(kDemoToken));

    child.signal(sig);
    EXPECT_EQ(child.wait(10s), 0) << child.output();
  }
}

// The demo page's settings and its chat route, as scripts/run --demo starts it.
TEST(FakeTarselProgram, DemoFolderReachesThePageAndPushedChatMessagesAreTold) {
  test::TempDir dir;
  const auto folder = std::filesystem::canonical(dir.path());
  // Named with a detour: the page must find the pair under the path the desktop keeps.
  test::Child child(ZT_FAKE_TARSEL_BINARY, {"--demo-folder", (folder / "." / "").string()}, {});
  const auto url = first_line(child);
  ASSERT_TRUE(url) << child.output();

  testing::Client client;
  const auto config = nlohmann::json::parse(client.get(*url + "/demo/config").body);
  EXPECT_EQ(config["syncFolder"], folder.string());
  EXPECT_EQ(config["remoteName"], "Demo");
  EXPECT_THAT(client.get(*url + "/").body, HasSubstr("This is not the Tarsel"));
  // No desktop is connected: nobody hears it, and the terminal says so.
  EXPECT_EQ(nlohmann::json::parse(client.post(*url + "/demo/chat", "").body)["connections"], 0);
  EXPECT_TRUE(
      test::eventually([&] { return child.output().find("pushed to 0 events connection(s)") != std::string::npos; }))
      << child.output();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
}

TEST(FakeTarselProgram, ListensOnTheRequestedPort) {
  std::uint16_t port = 0;
  {
    Server probe;  // a port that was free a moment ago
    port = probe.port();
  }
  test::Child child(ZT_FAKE_TARSEL_BINARY, {"--port", std::to_string(port)}, {});
  EXPECT_EQ(first_line(child), "http://127.0.0.1:" + std::to_string(port)) << child.output();

  // A second one on the same port fails with a reason.
  test::Child clash(ZT_FAKE_TARSEL_BINARY, {"--port", std::to_string(port)}, {});
  EXPECT_EQ(clash.wait(10s), 1);
  EXPECT_THAT(clash.output(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
}

TEST(FakeTarselProgram, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port"}, {"--port", "http"}, {"--port", "0"}, {"--port", "70000"},
      {"--token", "short"}, {"--token", "has spaces but is long enough"}, {"--verbose"},
      {"--demo-folder"}, {"--demo-folder", "relative/nowhere"}, {"--demo-folder", "/nonexistent/zt-demo"},
  };
  for (const auto& args : cases) {
    test::Child child(ZT_FAKE_TARSEL_BINARY, args, {});
    EXPECT_EQ(child.wait(10s), 2) << args[0];
    EXPECT_THAT(child.output(), HasSubstr("usage: fake-tarsel")) << args[0];
  }
}

}  // namespace
}  // namespace zelvane::fake
