#include "net/proxy_choice.hpp"

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/net_config.hpp"
#include "net/pac_handle.hpp"

namespace zelvane::net {
namespace {

using Kind = ProxyRoute::Kind;

TEST(ProxyRoute, OneRuleForEveryPath) {
  auto [sender, receiver] = pac::make_pac_channel();
  auto pac = std::make_shared<PacHandle>(sender);
  struct Case {
    const char* name;
    std::optional<std::string> proxy;  // as the managed configuration gives it
    std::optional<std::string> no_proxy;
    bool pac;
    const char* url;
    ProxyRoute want;
  };
  const ProxyRoute environment{};
  const ProxyRoute ask{Kind::AskPac, {}};
  const Case cases[] = {
      {"nothing managed", std::nullopt, std::nullopt, false, "https://t.example/a", environment},
      {"a bypass list alone changes nothing", std::nullopt, "*", false, "https://t.example/a", environment},
      {"unusable proxy", "ftp://p:21", "*", false, "https://t.example/a", environment},
      {"proxy", "p.example:3128", std::nullopt, false, "https://t.example/a", ProxyRoute::via("http://p.example:3128")},
      {"proxy, bypassed", "http://p:3128", "other.test, .example", false, "https://T.Example/a", ProxyRoute::direct()},
      {"proxy, bypassed range", "http://p:3128", "10.0.0.0/8", false, "http://10.2.3.4:8080/", ProxyRoute::direct()},
      {"proxy, bypassed IPv6", "http://p:3128", "[::1]", false, "http://[::1]:8080/", ProxyRoute::direct()},
      {"proxy, not bypassed", "http://p:3128", "example", false, "https://t.example.org/", ProxyRoute::via("http://p:3128")},
      {"empty proxy means PAC", "", std::nullopt, true, "https://t.example/a", ask},
      {"PAC", std::nullopt, "corp.test", true, "https://t.example/a", ask},
      {"PAC, bypassed: never asked", std::nullopt, "corp.test", true, "https://a.corp.test/a", ProxyRoute::direct()},
  };
  for (const auto& c : cases) {
    NetConfig net;
    net.proxy = c.proxy;
    net.no_proxy = c.no_proxy;
    if (c.pac) net.pac = pac;
    EXPECT_EQ(proxy_route(proxy_rules(net), c.url), c.want) << c.name;
  }
}

TEST(ProxyRoute, PacAnswersAndCallerSettings) {
  EXPECT_EQ(ProxyRoute::from_pac(std::nullopt), ProxyRoute::direct());
  EXPECT_EQ(ProxyRoute::from_pac("proxy.corp:8080"), ProxyRoute::via("http://proxy.corp:8080"));
  EXPECT_EQ(ProxyRoute::from_pac("ftp://nope"), ProxyRoute::direct());
  // A client told "" connects directly, whatever the environment says.
  ClientSettings direct;
  direct.proxy = "";
  EXPECT_EQ(proxy_route(proxy_rules(direct), "https://t.example/"), ProxyRoute::direct());
  EXPECT_EQ(proxy_url_of(ProxyRoute::direct()), std::nullopt);
  EXPECT_EQ(proxy_url_of(ProxyRoute::via("http://p:1")), "http://p:1");
}

TEST(NoProxy, BracketedAndWildcardEntries) {
  EXPECT_TRUE(no_proxy_matches("[::1]", "[::1]"));
  EXPECT_TRUE(no_proxy_matches("[fd00::]/8", "fd12::1"));
  EXPECT_TRUE(no_proxy_matches("*.corp.test", "corp.test"));
  EXPECT_FALSE(no_proxy_matches(".", "corp.test"));
  EXPECT_FALSE(no_proxy_matches("*.", "corp.test"));
}

}  // namespace
}  // namespace zelvane::net
