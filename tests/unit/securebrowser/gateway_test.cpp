/*
 * Tests the input checks for a secure browser window: the gateway's address, credentials and
 * expiry, the arguments read from JSON, the page URL and the watermark text. validate_gateway
 * turns the raw strings of GatewayArgs into host, port, TLS flag, authorization header and expiry,
 * or returns the message of a broken rule. read_open_args looks only at the shape of the JSON and
 * accepts an expiresAt of "x" without reading it as a time. A fake clock fixes the present, so
 * expiry cases can sit within a second of it.
 */
#include "securebrowser/gateway.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/fake_clock.hpp"

namespace zelvane::securebrowser {
namespace {

using core::json::Value;

// FakeClock starts at 2026-01-02T03:04:05Z.
constexpr const char* kLater = "2026-01-02T04:00:00Z";

// The defaults are a login that passes every rule, so a case that is refused fails because of the
// argument it spells out.
GatewayArgs args(std::string url, std::string user = "ada", std::string pass = "pw", std::string exp = kLater) {
  return GatewayArgs{std::move(url), std::move(user), std::move(pass), std::move(exp)};
}

TEST(ValidateGateway, TakesHostPortAndSchemeFromTheProxyUrl) {
  test::FakeClock clock;
  // Without a port the scheme decides: 80 for http, 443 for https. The scheme matches in any
  // letter case, and an IPv6 host loses its brackets.
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    bool tls;
  } cases[] = {
      {"https://gw.example:8443", "gw.example", 8443, true},
      {"http://gw.example", "gw.example", 80, false},
      {"https://[2001:db8::1]/", "2001:db8::1", 443, true},
      {"HTTP://127.0.0.1:3128/", "127.0.0.1", 3128, false},
  };
  for (const auto& c : cases) {
    auto g = validate_gateway(args(c.url), clock);
    ASSERT_TRUE(g) << c.url << ": " << g.error().message;
    EXPECT_EQ(g->host, c.host) << c.url;
    EXPECT_EQ(g->port, c.port) << c.url;
    EXPECT_EQ(g->tls, c.tls) << c.url;
  }
}

TEST(ValidateGateway, BuildsBasicAuthorizationAndWholeSecondExpiry) {
  test::FakeClock clock;
  // 04:00:00.999 at +00:30 is 03:30:00.999 in UTC, and dropping the fraction gives the 03:30:00Z
  // compared below. The password may hold a colon because Basic credentials are split at the first
  // one.
  auto g = validate_gateway(args("http://gw", "ada", "p:w", "2026-01-02T04:00:00.999+00:30"), clock);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->authorization, "Basic " + core::base64_encode("ada:p:w"));
  auto plain = parse_expiry("2026-01-02T03:30:00Z");
  ASSERT_TRUE(plain);
  EXPECT_EQ(g->expires_at, *plain);
}

TEST(ValidateGateway, RefusesWithTheFirstFailingRule) {
  test::FakeClock clock;
  // Each pair sits at the limit and one above it: 256 for the user name, 512 for the password.
  const std::string u256(256, 'u'), u257(257, 'u'), p512(512, 'p'), p513(513, 'p');
  // The expiry is cut to whole seconds, and a time equal to now counts as expired. With the clock
  // at 03:04:05, 03:04:05.900Z becomes 03:04:05 and is refused, while 03:04:06Z passes, even with
  // a zone name in brackets after it. A time without an offset, or before 1970, is invalid rather
  // than expired. A colon in the user name is refused because it would move the split between name
  // and password.
  struct Case {
    GatewayArgs in;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {args("not a url"), "invalid proxy url"},
      {args("socks5://gw:1080"), "invalid proxy scheme"},
      {args("http://gw/path"), "invalid proxy url"},
      {args("http://gw/?q"), "invalid proxy url"},
      {args("http://gw/#f"), "invalid proxy url"},
      {args("http://u:p@gw"), "invalid proxy url"},
      {args("http://gw", ""), "invalid credentials"},
      {args("http://gw", "a b"), "invalid credentials"},
      {args("http://gw", "a:b"), "invalid credentials"},
      {args("http://gw", "äda"), "invalid credentials"},
      {args("http://gw", u256), nullptr},
      {args("http://gw", u257), "invalid credentials"},
      {args("http://gw", "ada", ""), "invalid credentials"},
      {args("http://gw", "ada", p512), nullptr},
      {args("http://gw", "ada", p513), "invalid credentials"},
      {args("http://gw", "ada", "pw", "2026-01-02T04:00:00"), "invalid expiry"},
      {args("http://gw", "ada", "pw", "1969-12-31T23:59:59Z"), "invalid expiry"},
      {args("http://gw", "ada", "pw", "2026-01-02T03:04:04Z"), "credentials expired"},
      {args("http://gw", "ada", "pw", "2026-01-02T03:04:05.900Z"), "credentials expired"},
      {args("http://gw", "ada", "pw", "2026-01-02T03:04:06Z[Europe/Istanbul]"), nullptr},
  };
  for (const auto& c : cases) {
    auto g = validate_gateway(c.in, clock);
    if (c.error) {
      ASSERT_FALSE(g) << c.in.proxy_url << " " << c.in.username.substr(0, 8) << " " << c.in.expires_at;
      EXPECT_EQ(g.error().message, c.error) << c.in.proxy_url << " " << c.in.expires_at;
    } else {
      EXPECT_TRUE(g) << c.in.proxy_url << " " << c.in.expires_at << ": " << g.error().message;
    }
  }
}

TEST(OpenArgs, ReadsDefaultsNullGatewayAndRefusesNullDlp) {
  auto only_url = read_open_args(Value::parse(R"({"url":"https://a.example"})"));
  ASSERT_TRUE(only_url);
  EXPECT_FALSE(only_url->gateway);
  EXPECT_FALSE(only_url->dlp.block_downloads);
  EXPECT_EQ(only_url->dlp.session_timeout_min, 0u);
  EXPECT_EQ(only_url->watermark_text, "");

  // A null gateway means the same as an absent one; the other optional members do not get this
  // leniency.
  auto null_gw = read_open_args(Value::parse(R"({"url":"https://a.example","gateway":null})"));
  ASSERT_TRUE(null_gw);
  EXPECT_FALSE(null_gw->gateway);

  // The unknown member "extra" is ignored, not refused.
  auto full = read_open_args(Value::parse(
      R"({"url":"https://a","gateway":{"proxyUrl":"http://g","username":"u","password":"p","expiresAt":"x"},
          "dlp":{"blockDownloads":true,"sessionTimeoutMin":5,"extra":1},"watermarkText":"w"})"));
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->gateway);
  EXPECT_EQ(full->gateway->proxy_url, "http://g");
  EXPECT_TRUE(full->dlp.block_downloads);
  EXPECT_EQ(full->dlp.session_timeout_min, 5u);

  // Refused in turn: null for dlp and for watermarkText, a missing url, a gateway with members
  // left out, and a negative timeout, which an unsigned field cannot hold.
  for (const char* bad : {R"({"url":"https://a","dlp":null})", R"({"url":"https://a","watermarkText":null})",
                          R"({"gateway":null})", R"({"url":"https://a","gateway":{"proxyUrl":"http://g"}})",
                          R"({"url":"https://a","dlp":{"sessionTimeoutMin":-1}})"}) {
    EXPECT_FALSE(read_open_args(Value::parse(bad))) << bad;
  }
}

TEST(OpenUrl, AcceptsOnlyHttpWithHostAndNoCredentialsUpTo4096Bytes) {
  const std::string base = "https://a.example/";
  // base takes 18 bytes, so 4078 more reach the limit of 4096 exactly; the next line goes one
  // over.
  EXPECT_TRUE(check_open_url(base + std::string(4096 - base.size(), 'x')));
  EXPECT_FALSE(check_open_url(base + std::string(4097 - base.size(), 'x')));
  for (const char* bad : {"ftp://a.example/", "https://u:p@a.example/", "https://u@a.example/", "http:///",
                          "about:blank", "/relative"}) {
    auto st = check_open_url(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, "invalid url");
  }
}

TEST(Watermark, DropsControlCharactersAndKeeps120) {
  std::string text;
  // Every tenth character is a newline, which leaves 180 letters. Control characters must go
  // before the cut to 120: cutting first would leave only 108 letters, or 216 bytes.
  for (int i = 0; i < 200; ++i) text += (i % 10 == 9) ? "\n" : "ğ";
  auto out = clean_watermark(text);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.size(), 120u * 2);  // 120 two-byte letters
  // Both 7F and the two-byte control character C2 85 are dropped, while angle brackets stay, so
  // the result is not escaped for HTML. The literal is split because \x85 would otherwise take the
  // following b as another hex digit.
  EXPECT_EQ(clean_watermark("a\x7f\xc2\x85" "b<i>"), "ab<i>");
}

}  // namespace
}  // namespace zelvane::securebrowser
