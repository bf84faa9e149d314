/*
 * Tests the parts behind page verdicts: host normalisation, cache keys, the reading of a policy
 * decision and the cache that holds the result for a minute. A normalised host is joined with a
 * prefix for the kind of window to form the key, and a decision body becomes the Verdict kept
 * under it. The local status page carries its state, host and reason in the query of its URL.
 */
#include "securebrowser/page_checks.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace zelvane::securebrowser {
namespace {

TEST(PageChecks, HostsShareVerdictsAcrossCaseAndTrailingDots) {
  EXPECT_EQ(normalized_host("https://Site.Example./a"), "site.example");
  EXPECT_EQ(normalized_host("http://[::1]:8080/"), "::1");
  // URLs without a host give nullopt rather than an empty host, so they never form a cache key of
  // their own.
  EXPECT_EQ(normalized_host("about:blank"), std::nullopt);
  EXPECT_EQ(normalized_host("data:text/html,x"), std::nullopt);
  // The prefix keeps gateway windows apart from the others, because one decision can allow the
  // first and refuse the second.
  EXPECT_EQ(decision_key(true, "a.example"), "g:a.example");
  EXPECT_EQ(decision_key(false, "a.example"), "p:a.example");
}

TEST(PageChecks, StatusPageUrl) {
  // Values are form-encoded. A raw & in the reason would end it early and start another parameter.
  EXPECT_EQ(secure_browser_info_url("blocked", "a.example", "not for you & me"),
            "app://localhost/sb.html?state=blocked&host=a.example&reason=not+for+you+%26+me");
  EXPECT_EQ(secure_browser_info_url("locked", "", "timeout"), "app://localhost/sb.html?state=locked&host=&reason=timeout");
  EXPECT_TRUE(is_secure_browser_info_page("app://localhost/sb.html?state=x&host=&reason="));
  EXPECT_FALSE(is_secure_browser_info_page("app://localhost/index.html"));
  // The path alone is not enough: the same page name on another origin is not the status page.
  EXPECT_FALSE(is_secure_browser_info_page("https://evil.example/sb.html"));
  EXPECT_EQ(info_page_state("app://localhost/sb.html?state=locked&host=&reason=timeout"), "locked");
  EXPECT_EQ(info_page_state("https://a.example/"), std::nullopt);
}

TEST(PageChecks, DecisionsBecomeVerdictsPerWindowKind) {
  // The action "gateway" passes only in a gateway window. An unknown action, such as "Allow" with
  // a capital, is a refusal and not an error. A reason that is empty or absent becomes "policy",
  // and a long one is cut to 40 characters. A null reason, a missing action or a repeated key
  // means that the body is no decision, so there is no verdict at all.
  struct Case {
    const char* body;
    bool gateway;
    bool ok;  // the body is a Decision
    bool allowed;
    const char* reason;
  } cases[] = {
      {R"({"action":"allow"})", false, true, true, ""},
      {R"({"action":"gateway"})", true, true, true, ""},
      {R"({"action":"gateway"})", false, true, false, "gateway_required"},
      {R"({"action":"deny"})", false, true, false, "policy"},
      {R"({"action":"Allow","reason":""})", true, true, false, "policy"},
      {R"({"action":"deny","reason":"0123456789012345678901234567890123456789-cut"})", false, true, false,
       "0123456789012345678901234567890123456789"},
      {R"({"action":"deny","reason":null})", false, false, false, ""},
      {R"({"reason":"x"})", false, false, false, ""},
      {R"({"action":"allow","action":"deny"})", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto v = verdict_from_decision(c.body, c.gateway);
    ASSERT_EQ(v.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(v->allowed, c.allowed) << c.body;
    if (!c.allowed) {
      EXPECT_EQ(v->reason, c.reason) << c.body;
    }
  }
}

TEST(DecisionCache, FreshForSixtySecondsAndBoundedAt1024) {
  test::FakeClock clock;
  DecisionCache cache(clock);
  cache.store("p:a", Verdict{false, "policy"});
  // An entry is fresh at 59,999 ms and stale at exactly 60,000.
  clock.advance(std::chrono::milliseconds(59999));
  ASSERT_TRUE(cache.cached("p:a"));
  EXPECT_FALSE(cache.cached("p:a")->allowed);
  EXPECT_EQ(cache.cached("p:a")->reason, "policy");
  EXPECT_FALSE(cache.cached("g:a"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(cache.cached("p:a"));

  cache.clear();
  for (int i = 0; i < 1024; ++i) cache.store("p:" + std::to_string(i), Verdict{true, {}});
  EXPECT_EQ(cache.size(), 1024u);
  cache.store("p:new", Verdict{true, {}});  // all fresh: emptied, then stored
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.cached("p:new"));
}

}  // namespace
}  // namespace zelvane::securebrowser
