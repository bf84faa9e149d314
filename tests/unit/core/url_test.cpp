#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelvane::core {
namespace {

constexpr const char* kNone = nullptr;  // host absent, or no base
constexpr int kNoPort = -1;

// One row per input, in the manner of the URL Standard's test data: the input,
// an optional base, then either the expected serialisation with host, port and
// path, or the failure text.
struct ParseCase {
  const char* input;
  const char* base;
  const char* href;  // nullptr: the parse fails with `error`
  const char* host;  // in `ok` rows: expected host, kNone for none
  int port;
  const char* path;
  const char* error = nullptr;
};

ParseCase ok(const char* input, const char* base, const char* href, const char* host, int port,
             const char* path) {
  return {input, base, href, host, port, path};
}
ParseCase bad(const char* input, const char* base, std::string_view error) {
  return {input, base, nullptr, nullptr, kNoPort, nullptr, error.data()};
}

using namespace url_error;

const ParseCase kParseCases[] = {
    // -- surrounding spaces and controls; tabs and newlines anywhere --
    ok("  http://example.com/  ", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("\t\nhttp://ex\tample.com/a\nb\r", kNone, "http://example.com/ab", "example.com", kNoPort, "/ab"),
    ok("\x01http://a/\x1f", kNone, "http://a/", "a", kNoPort, "/"),
    ok("http://a/ b", kNone, "http://a/%20b", "a", kNoPort, "/%20b"),

    // -- schemes --
    ok("HTTP://EXAMPLE.COM", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("http:example.com", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("http:example.com", "http://a/b/c", "http://a/b/example.com", "a", kNoPort, "/b/example.com"),
    ok("https:example.com", "http://a/b", "https://example.com/", "example.com", kNoPort, "/"),
    ok("http:/example.com/", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("http:\\\\example.com\\a\\b", kNone, "http://example.com/a/b", "example.com", kNoPort, "/a/b"),
    ok("http:////example.com", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("a+b-c.D:x", kNone, "a+b-c.d:x", kNone, kNoPort, "x"),
    ok("//example.com/x", "https://a/", "https://example.com/x", "example.com", kNoPort, "/x"),
    ok("", "http://a/b?c#d", "http://a/b?c", "a", kNoPort, "/b"),
    bad("1http://a", kNone, invalid_url),
    bad("example.com", kNone, invalid_url),
    bad("", kNone, invalid_url),

    // -- user info --
    ok("http://user:pass@example.com:8080/p", kNone, "http://user:pass@example.com:8080/p", "example.com", 8080,
       "/p"),
    ok("http://us er:p@ss:w@rd@host/", kNone, "http://us%20er:p%40ss%3Aw%40rd@host/", "host", kNoPort, "/"),
    ok("http://a@b@c/", kNone, "http://a%40b@c/", "c", kNoPort, "/"),
    ok("http://@host/", kNone, "http://host/", "host", kNoPort, "/"),
    ok("http://:@host/", kNone, "http://host/", "host", kNoPort, "/"),
    ok("http://u:@host/", kNone, "http://u@host/", "host", kNoPort, "/"),
    ok("http://:p@host/", kNone, "http://:p@host/", "host", kNoPort, "/"),
    bad("http://user@/", kNone, missing_host),
    bad("http://user@", kNone, missing_host),
    bad("http:///", kNone, missing_host),
    bad("http://:80/", kNone, missing_host),

    // -- domains: lower-casing, decoding, forbidden code points --
    ok("http://EXAMPLE.com./", kNone, "http://example.com./", "example.com.", kNoPort, "/"),
    ok("http://ex%41mple.com/", kNone, "http://example.com/", "example.com", kNoPort, "/"),
    ok("http://a_b.c-d~/", kNone, "http://a_b.c-d~/", "a_b.c-d~", kNoPort, "/"),
    ok("http://-x-.com/", kNone, "http://-x-.com/", "-x-.com", kNoPort, "/"),
    ok("http://a..b/", kNone, "http://a..b/", "a..b", kNoPort, "/"),
    bad("http://a b/", kNone, invalid_host),
    bad("http://a<b/", kNone, invalid_host),
    bad("http://a%00b/", kNone, invalid_host),
    bad("http://a%2Fb/", kNone, invalid_host),
    bad("http://%zz/", kNone, invalid_host),
    bad("http://a%7Fb/", kNone, invalid_host),
    bad("http://%FF.com/", kNone, invalid_host),

    // -- international domain names (UTS #46, non-transitional) --
    ok("http://\xC3\xA4.com/", kNone, "http://xn--4ca.com/", "xn--4ca.com", kNoPort, "/"),
    ok("http://%C3%A4.com/", kNone, "http://xn--4ca.com/", "xn--4ca.com", kNoPort, "/"),
    ok("http://B\xC3\xBC" "cher.de/", kNone, "http://xn--bcher-kva.de/", "xn--bcher-kva.de", kNoPort, "/"),
    ok("http://fa\xC3\x9F.de/", kNone, "http://xn--fa-hia.de/", "xn--fa-hia.de", kNoPort, "/"),
    ok("http://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com/", kNone, "http://abc.com/", "abc.com", kNoPort, "/"),
    ok("http://a\xE3\x80\x82" "b/", kNone, "http://a.b/", "a.b", kNoPort, "/"),
    ok("http://XN--ZCA.de/", kNone, "http://xn--zca.de/", "xn--zca.de", kNoPort, "/"),
    ok("http://\xC3\xA4.-x-.a..b/", kNone, "http://xn--4ca.-x-.a..b/", "xn--4ca.-x-.a..b", kNoPort, "/"),
    bad("http://xn--abc.de/", kNone, invalid_idn),
    bad("http://a\xE2\x80\x8D" "b/", kNone, invalid_idn),  // a joiner outside its context
    bad("http://\xC3\xA4 b/", kNone, invalid_host),
    // Valid under UTS #46, but libidn2 applies IDNA2008's symbol and hyphen rules.
    bad("http://\xE2\x98\x83.net/", kNone, invalid_idn),
    bad("http://-\xC3\xA4.com/", kNone, invalid_idn),

    // -- IPv4 in all its forms; a trailing number must make a valid address --
    ok("http://0x7f.1/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://127.1/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://2130706433/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://0177.0.0.1/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://1.2.3.4./", kNone, "http://1.2.3.4/", "1.2.3.4", kNoPort, "/"),
    ok("http://4294967295/", kNone, "http://255.255.255.255/", "255.255.255.255", kNoPort, "/"),
    ok("http://0xffffffff/", kNone, "http://255.255.255.255/", "255.255.255.255", kNoPort, "/"),
    ok("http://1.0x100/", kNone, "http://1.0.1.0/", "1.0.1.0", kNoPort, "/"),
    ok("http://0x/", kNone, "http://0.0.0.0/", "0.0.0.0", kNoPort, "/"),
    ok("http://%30x7f.1/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", kNone, "http://127.0.0.1/", "127.0.0.1", kNoPort, "/"),
    ok("http://1.a/", kNone, "http://1.a/", "1.a", kNoPort, "/"),
    ok("http://0x7g/", kNone, "http://0x7g/", "0x7g", kNoPort, "/"),
    bad("http://1.2.3.256/", kNone, invalid_ipv4),
    bad("http://4294967296/", kNone, invalid_ipv4),
    bad("http://1.2.3.4.5/", kNone, invalid_ipv4),
    bad("http://256.1/", kNone, invalid_ipv4),
    bad("http://a.1/", kNone, invalid_ipv4),
    bad("http://09/", kNone, invalid_ipv4),
    bad("http://99999999999999999999999/", kNone, invalid_ipv4),

    // -- IPv6: brackets, compression, embedded IPv4 --
    ok("http://[::1]/", kNone, "http://[::1]/", "[::1]", kNoPort, "/"),
    ok("http://[0:0:0:0:0:0:0:1]:8080/", kNone, "http://[::1]:8080/", "[::1]", 8080, "/"),
    ok("http://[2001:DB8::1]/", kNone, "http://[2001:db8::1]/", "[2001:db8::1]", kNoPort, "/"),
    ok("http://[::ffff:127.0.0.1]/", kNone, "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", kNoPort, "/"),
    ok("http://[1:0:0:2:0:0:0:3]/", kNone, "http://[1:0:0:2::3]/", "[1:0:0:2::3]", kNoPort, "/"),
    ok("http://[1:0:0:2:0:0:3:4]/", kNone, "http://[1::2:0:0:3:4]/", "[1::2:0:0:3:4]", kNoPort, "/"),
    ok("http://[1:2:3:4:5:6:7::]/", kNone, "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]", kNoPort, "/"),
    ok("http://[::]/", kNone, "http://[::]/", "[::]", kNoPort, "/"),
    ok("http://[0001:02:3::]:65535/", kNone, "http://[1:2:3::]:65535/", "[1:2:3::]", 65535, "/"),
    bad("http://[1::2::3]/", kNone, invalid_ipv6),
    bad("http://[::1/", kNone, invalid_ipv6),
    bad("http://[::1]x/", kNone, invalid_ipv6),
    bad("http://[1:2:3:4:5:6:7:8:9]/", kNone, invalid_ipv6),
    bad("http://[1:2:3:4:5:6:7]/", kNone, invalid_ipv6),
    bad("http://[::1.2.3]/", kNone, invalid_ipv6),
    bad("http://[::127.0.0.01]/", kNone, invalid_ipv6),
    bad("http://[0:00001::]/", kNone, invalid_ipv6),
    bad("http://[:1]/", kNone, invalid_ipv6),
    bad("http://[1:]/", kNone, invalid_ipv6),
    bad("http://[\xC3\xA4]/", kNone, invalid_ipv6),

    // -- ports: defaults elided, range, digits only --
    ok("http://a:80/", kNone, "http://a/", "a", kNoPort, "/"),
    ok("https://a:443/", kNone, "https://a/", "a", kNoPort, "/"),
    ok("http://a:443/", kNone, "http://a:443/", "a", 443, "/"),
    ok("http://a:/", kNone, "http://a/", "a", kNoPort, "/"),
    ok("http://a:0080/", kNone, "http://a/", "a", kNoPort, "/"),
    ok("http://a:0/", kNone, "http://a:0/", "a", 0, "/"),
    ok("ws://a:80/", kNone, "ws://a/", "a", kNoPort, "/"),
    ok("wss://a:443/", kNone, "wss://a/", "a", kNoPort, "/"),
    ok("ftp://a:21/", kNone, "ftp://a/", "a", kNoPort, "/"),
    ok("socks5://proxy:1080", kNone, "socks5://proxy:1080", "proxy", 1080, ""),
    ok("socks5h://PROXY.Example:1080/", kNone, "socks5h://PROXY.Example:1080/", "PROXY.Example", 1080, "/"),
    bad("http://a:65536/", kNone, invalid_port),
    bad("http://a:8x/", kNone, invalid_port),
    bad("http://a:-1/", kNone, invalid_port),
    bad("http://a:99999999999999999999/", kNone, invalid_port),
    bad("foo://h:bad/", kNone, invalid_port),

    // -- paths: dot segments, percent-encoding, backslashes --
    ok("http://a/b/./c/../d", kNone, "http://a/b/d", "a", kNoPort, "/b/d"),
    ok("http://a/b/%2e/c/%2E%2e/d", kNone, "http://a/b/d", "a", kNoPort, "/b/d"),
    ok("http://a/..", kNone, "http://a/", "a", kNoPort, "/"),
    ok("http://a/b/c/..", kNone, "http://a/b/", "a", kNoPort, "/b/"),
    ok("http://a/b/.", kNone, "http://a/b/", "a", kNoPort, "/b/"),
    ok("http://a/b/.%2E/", kNone, "http://a/", "a", kNoPort, "/"),
    ok("http://a/.../x", kNone, "http://a/.../x", "a", kNoPort, "/.../x"),
    ok("http://a/ \"<>`{}^|", kNone, "http://a/%20%22%3C%3E%60%7B%7D%5E|", "a", kNoPort,
       "/%20%22%3C%3E%60%7B%7D%5E|"),
    ok("http://a/\xC3\xA4\x7F", kNone, "http://a/%C3%A4%7F", "a", kNoPort, "/%C3%A4%7F"),
    ok("http://a/%41%zz", kNone, "http://a/%41%zz", "a", kNoPort, "/%41%zz"),
    ok("http://a\\b\\c", kNone, "http://a/b/c", "a", kNoPort, "/b/c"),
    ok("http://a//b", kNone, "http://a//b", "a", kNoPort, "//b"),

    // -- non-special schemes: opaque hosts, optional authority --
    ok("foo://user:pw@h:5/p?q#f", kNone, "foo://user:pw@h:5/p?q#f", "h", 5, "/p"),
    ok("foo:/a/../b", kNone, "foo:/b", kNone, kNoPort, "/b"),
    ok("foo:/.//p", kNone, "foo:/.//p", kNone, kNoPort, "//p"),
    ok("foo://host/a/%2e%2E/b", kNone, "foo://host/b", "host", kNoPort, "/b"),
    ok("foo://", kNone, "foo://", "", kNoPort, ""),
    ok("foo://host", kNone, "foo://host", "host", kNoPort, ""),
    ok("foo://[::1]:8/", kNone, "foo://[::1]:8/", "[::1]", 8, "/"),
    ok("foo://ex%zzample", kNone, "foo://ex%zzample", "ex%zzample", kNoPort, ""),
    ok("foo://\xC3\xA4/", kNone, "foo://%C3%A4/", "%C3%A4", kNoPort, "/"),
    ok("app://localhost/index.html?add=1", kNone, "app://localhost/index.html?add=1", "localhost", kNoPort,
       "/index.html"),
    ok("zelvanetarsel://chat/abc-1", kNone, "zelvanetarsel://chat/abc-1", "chat", kNoPort, "/abc-1"),
    ok("ZelvaneTarsel://Chat/X", kNone, "zelvanetarsel://Chat/X", "Chat", kNoPort, "/X"),
    ok("socks5://user:p%40ss@proxy.local:1080", kNone, "socks5://user:p%40ss@proxy.local:1080", "proxy.local", 1080,
       ""),
    bad("foo://a\\b/c", kNone, invalid_host),
    bad("foo://a b/", kNone, invalid_host),
    bad("foo://[x]/", kNone, invalid_ipv6),

    // -- opaque paths --
    ok("mailto:User@Example.com?subject=Hi%20there", kNone, "mailto:User@Example.com?subject=Hi%20there", kNone,
       kNoPort, "User@Example.com"),
    ok("mailto:a b", kNone, "mailto:a b", kNone, kNoPort, "a b"),
    ok("mailto:a ?x", kNone, "mailto:a%20?x", kNone, kNoPort, "a%20"),
    ok("mailto:a #x", kNone, "mailto:a%20#x", kNone, kNoPort, "a%20"),
    ok("about:blank", kNone, "about:blank", kNone, kNoPort, "blank"),
    ok("blob:https://a.example/uuid", kNone, "blob:https://a.example/uuid", kNone, kNoPort, "https://a.example/uuid"),
    ok("data:text/plain,\xC3\xA4\x7F\"<>", kNone, "data:text/plain,%C3%A4%7F\"<>", kNone, kNoPort,
       "text/plain,%C3%A4%7F\"<>"),
    ok("msteams:/l/meetup-join/x", kNone, "msteams:/l/meetup-join/x", kNone, kNoPort, "/l/meetup-join/x"),
    ok("javascript:alert(1)", kNone, "javascript:alert(1)", kNone, kNoPort, "alert(1)"),
    ok("sc:\\../", kNone, "sc:\\../", kNone, kNoPort, "\\../"),
    ok("#frag", "mailto:x?y", "mailto:x?y#frag", kNone, kNoPort, "x"),
    bad("x", "mailto:x", invalid_url),
    bad("?q", "about:blank", invalid_url),

    // -- query and fragment encoding --
    ok("http://a/?q=a b\"'<>#f g`\"<>", kNone, "http://a/?q=a%20b%22%27%3C%3E#f%20g%60%22%3C%3E", "a", kNoPort, "/"),
    ok("foo://a/?'", kNone, "foo://a/?'", "a", kNoPort, "/"),
    ok("http://a/?#", kNone, "http://a/?#", "a", kNoPort, "/"),
    ok("http://a/#\xC3\xA4", kNone, "http://a/#%C3%A4", "a", kNoPort, "/"),
    ok("http://a/?%zz&x=\xC3\xA4", kNone, "http://a/?%zz&x=%C3%A4", "a", kNoPort, "/"),
    ok("http://a/#a#b?c", kNone, "http://a/#a#b?c", "a", kNoPort, "/"),

    // -- relative references (the classic examples) --
    ok("g", "http://a/b/c/d;p?q", "http://a/b/c/g", "a", kNoPort, "/b/c/g"),
    ok("./g", "http://a/b/c/d;p?q", "http://a/b/c/g", "a", kNoPort, "/b/c/g"),
    ok("g/", "http://a/b/c/d;p?q", "http://a/b/c/g/", "a", kNoPort, "/b/c/g/"),
    ok("/g", "http://a/b/c/d;p?q", "http://a/g", "a", kNoPort, "/g"),
    ok("//g", "http://a/b/c/d;p?q", "http://g/", "g", kNoPort, "/"),
    ok("?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y", "a", kNoPort, "/b/c/d;p"),
    ok("g?y", "http://a/b/c/d;p?q", "http://a/b/c/g?y", "a", kNoPort, "/b/c/g"),
    ok("#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s", "a", kNoPort, "/b/c/d;p"),
    ok(";x", "http://a/b/c/d;p?q", "http://a/b/c/;x", "a", kNoPort, "/b/c/;x"),
    ok(".", "http://a/b/c/d;p?q", "http://a/b/c/", "a", kNoPort, "/b/c/"),
    ok("..", "http://a/b/c/d;p?q", "http://a/b/", "a", kNoPort, "/b/"),
    ok("../../../g", "http://a/b/c/d;p?q", "http://a/g", "a", kNoPort, "/g"),
    ok("g;x=1/../y", "http://a/b/c/d;p?q", "http://a/b/c/y", "a", kNoPort, "/b/c/y"),
    ok("\\g", "http://a/b/c/d;p?q", "http://a/g", "a", kNoPort, "/g"),
    ok("\\\\g", "http://a/b/c/d;p?q", "http://g/", "g", kNoPort, "/"),
    ok("https:g", "http://a/b/c/d;p?q", "https://g/", "g", kNoPort, "/"),
    ok("x", "http://u:p@a:81/b", "http://u:p@a:81/x", "a", 81, "/x"),
    ok("x", "foo://h/a/b", "foo://h/a/x", "h", kNoPort, "/a/x"),
    ok("/x", "foo:/a", "foo:/x", kNone, kNoPort, "/x"),
    ok("../p", "foo:/.//a/b", "foo:/.//p", kNone, kNoPort, "//p"),

    // -- file URLs: empty host, localhost, drive letters --
    ok("file:///home/u/a.pac", kNone, "file:///home/u/a.pac", "", kNoPort, "/home/u/a.pac"),
    ok("file://localhost/etc/x", kNone, "file:///etc/x", "", kNoPort, "/etc/x"),
    ok("file://LOCALHOST/etc", kNone, "file:///etc", "", kNoPort, "/etc"),
    ok("file://server/share", kNone, "file://server/share", "server", kNoPort, "/share"),
    ok("file:/etc/x", kNone, "file:///etc/x", "", kNoPort, "/etc/x"),
    ok("file:etc", kNone, "file:///etc", "", kNoPort, "/etc"),
    ok("FILE:C:/x", kNone, "file:///C:/x", "", kNoPort, "/C:/x"),
    ok("file:///C|/x", kNone, "file:///C:/x", "", kNoPort, "/C:/x"),
    ok("file:///C:/..", kNone, "file:///C:/", "", kNoPort, "/C:/"),
    ok("file://C:/x", kNone, "file:///C:/x", "", kNoPort, "/C:/x"),
    ok("file:\\\\host\\share", kNone, "file://host/share", "host", kNoPort, "/share"),
    ok("file:///..", kNone, "file:///", "", kNoPort, "/"),
    ok("file:/.//x", kNone, "file:////x", "", kNoPort, "//x"),
    ok("file://[::1]/x", kNone, "file://[::1]/x", "[::1]", kNoPort, "/x"),
    ok("file:///a?q#f", kNone, "file:///a?q#f", "", kNoPort, "/a"),
    ok("x", "file:///a/b", "file:///a/x", "", kNoPort, "/a/x"),
    ok("//h/p", "file:///a", "file://h/p", "h", kNoPort, "/p"),
    ok("?q", "file:///a/b", "file:///a/b?q", "", kNoPort, "/a/b"),
    ok("x", "file:///D:/y", "file:///D:/x", "", kNoPort, "/D:/x"),
    ok("/x", "file:///D:/y", "file:///D:/x", "", kNoPort, "/D:/x"),
    ok("/C:/x", "file:///D:/y", "file:///C:/x", "", kNoPort, "/C:/x"),
    ok("..", "file:///D:/y", "file:///D:/", "", kNoPort, "/D:/"),
    bad("file://a%20b/", kNone, invalid_host),
    bad("file://a:80/", kNone, invalid_host),
};

std::string describe(const ParseCase& c) {
  return std::string("input <") + c.input + ">" + (c.base ? std::string(" base <") + c.base + ">" : "");
}

TEST(UrlParse, TableOfCases) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(describe(c));
    std::optional<Url> base;
    if (c.base) {
      auto b = parse_url(c.base);
      ASSERT_TRUE(b) << "base does not parse";
      base = *b;
    }
    const auto u = parse_url(c.input, base ? &*base : nullptr);
    if (!c.href) {
      ASSERT_FALSE(u) << "parsed as " << u->href();
      EXPECT_EQ(u.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->href(), c.href);
    if (c.host)
      EXPECT_EQ(u->host, std::optional<std::string>(c.host));
    else
      EXPECT_EQ(u->host, std::nullopt);
    if (c.port == kNoPort)
      EXPECT_EQ(u->port, std::nullopt);
    else
      EXPECT_EQ(u->port, std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.port)));
    EXPECT_EQ(u->path, c.path);

    // The serialisation is a fixed point: parsing it again changes nothing.
    const auto again = parse_url(u->href());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *u);
  }
}

TEST(UrlParse, ComponentsAreSplitOut) {
  const auto u = parse_url("HTTPS://us%65r:p%3Ass@Example.COM:8443/a/b?x=1&y=%20#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%3Ass");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1&y=%20");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_FALSE(u->opaque_path);
  EXPECT_TRUE(u->is_special());

  const auto m = parse_url("mailto:a@b.c");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque_path);
  EXPECT_FALSE(m->is_special());
  EXPECT_EQ(m->query, std::nullopt);
  EXPECT_EQ(m->fragment, std::nullopt);

  // An empty query or fragment is kept apart from an absent one.
  const auto e = parse_url("http://a/?#");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query, "");
  EXPECT_EQ(e->fragment, "");
}

TEST(UrlParse, DefaultAndEffectivePorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("socks5"), std::nullopt);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);  // schemes are compared as parsed, lower-case

  const struct {
    const char* url;
    std::uint16_t port;
  } cases[] = {{"http://a/", 80},          {"https://a:443/", 443}, {"https://a:8443/", 8443},
               {"wss://a/", 443},          {"foo://a/", 0},         {"socks5://p:1080", 1080},
               {"file:///x", 0},           {"http://a:0/", 0}};
  for (const auto& c : cases) {
    const auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->effective_port(), c.port) << c.url;
  }
}

TEST(UrlOrigin, SerialisedOrigins) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Example.com:443/x?y#z", "https://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"http://user:pw@[::1]:3000/", "http://[::1]:3000"},
      {"ws://a/", "ws://a"},
      {"wss://a:444/", "wss://a:444"},
      {"ftp://a/", "ftp://a"},
      {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
      {"blob:http://a/", "http://a"},
      {"blob:ftp://a/x", "null"},
      {"blob:about:blank", "null"},
      {"blob:not a url", "null"},
      {"file:///x", "null"},
      {"app://localhost/index.html", "null"},
      {"about:blank", "null"},
      {"data:text/plain,x", "null"},
      {"zelvanetarsel://chat", "null"},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->origin(), c.origin) << c.url;
  }
}

TEST(UrlOrigin, SameOrigin) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://a.com", "https://a.com:443/x?y", true},
      {"https://a.com", "https://A.COM./", false},  // the trailing dot names another host text
      {"https://a.com", "https://A.COM/", true},
      {"https://a.com", "https://user:pw@a.com/p", true},
      {"https://a.com", "http://a.com", false},
      {"https://a.com", "https://b.a.com", false},
      {"https://a.com:8443", "https://a.com", false},
      {"http://a.com:443", "https://a.com", false},
      {"http://[::1]:80/", "http://[0::1]/", true},
      {"http://127.0.0.1/", "http://0x7f.1/", true},
      {"blob:https://a.com/uuid", "https://a.com/x", true},
      {"blob:https://a.com/uuid", "https://b.com/x", false},
      {"app://localhost/x", "app://localhost/x", false},  // opaque origins never match
      {"file:///a", "file:///a", false},
      {"about:blank", "about:blank", false},
  };
  for (const auto& c : cases) {
    const auto a = parse_url(c.a);
    const auto b = parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(*b, *a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(UrlParse, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%C3%A4+"), "\xC3\xA4+");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace zelvane::core

namespace zelvane::core {
namespace {

TEST(FileUrl, FromLocalPaths) {
  const struct {
    const char* path;
    const char* href;
    const char* back;  // the path read back from the URL
  } cases[] = {
      {"/home/u/a.pac", "file:///home/u/a.pac", "/home/u/a.pac"},
      {"/", "file:///", "/"},
      {"/tmp/a b/c#d?e.pac", "file:///tmp/a%20b/c%23d%3Fe.pac", "/tmp/a b/c#d?e.pac"},
      {"/tmp/100%/%41", "file:///tmp/100%25/%2541", "/tmp/100%/%41"},
      {"/tmp/a\\b|c", "file:///tmp/a%5Cb%7Cc", "/tmp/a\\b|c"},
      {"/tmp/{x}^`\"<>", "file:///tmp/%7Bx%7D%5E%60%22%3C%3E", "/tmp/{x}^`\"<>"},
      {"/tmp/a;b=c&d'e@f:g", "file:///tmp/a;b=c&d'e@f:g", "/tmp/a;b=c&d'e@f:g"},
      {"/tmp/\xC3\xA4", "file:///tmp/%C3%A4", "/tmp/\xC3\xA4"},
      {"/tmp/\xFF\x01", "file:///tmp/%FF%01", "/tmp/\xFF\x01"},
      {"/C:/x", "file:///C:/x", "/C:/x"},
      {"/C|/x", "file:///C%7C/x", "/C|/x"},
      {"//srv/x", "file:////srv/x", "//srv/x"},
      {"/a/./b/../c/", "file:///a/c/", "/a/c/"},
      {"/a/%2e%2E/b", "file:///a/%252e%252E/b", "/a/%2e%2E/b"},
  };
  for (const auto& c : cases) {
    const auto u = file_url_from_path(c.path);
    ASSERT_TRUE(u) << c.path << ": " << u.error().text();
    EXPECT_EQ(u->href(), c.href) << c.path;
    EXPECT_EQ(u->host, "") << c.path;
    const auto reparsed = parse_url(u->href());
    ASSERT_TRUE(reparsed) << c.path;
    const auto back = path_from_file_url(*reparsed);
    ASSERT_TRUE(back) << c.path << ": " << back.error().text();
    EXPECT_EQ(back->native(), c.back) << c.path;
  }
  for (const char* relative : {"", "a/b", "./a", "~/x"}) {
    const auto u = file_url_from_path(relative);
    ASSERT_FALSE(u) << relative;
    EXPECT_EQ(u.error().text(), url_error::path_not_absolute);
  }
}

TEST(FileUrl, ToLocalPaths) {
  const struct {
    const char* url;
    const char* path;  // nullptr: fails with `error`
    std::string_view error;
  } cases[] = {
      {"file:///etc/x.pac", "/etc/x.pac", {}},
      {"file://localhost/etc/x", "/etc/x", {}},
      {"FILE://LocalHost/etc/x", "/etc/x", {}},
      {"file:/etc/x", "/etc/x", {}},
      {"file:///a%20b/%C3%A4", "/a b/\xC3\xA4", {}},
      {"file:///a?q#f", "/a", {}},
      {"file:///C:/x", "/C:/x", {}},
      {"file://server/x", nullptr, url_error::file_url_host},
      {"file://127.0.0.1/x", nullptr, url_error::file_url_host},
      {"http://a/x", nullptr, url_error::not_file_url},
      {"app://localhost/x", nullptr, url_error::not_file_url},
      {"file:///a%2Fb", nullptr, url_error::invalid_file_path},
      {"file:///a%2f..%2Fetc", nullptr, url_error::invalid_file_path},
      {"file:///a%00b", nullptr, url_error::invalid_file_path},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    const auto p = path_from_file_url(*u);
    if (c.path) {
      ASSERT_TRUE(p) << c.url << ": " << p.error().text();
      EXPECT_EQ(p->native(), c.path) << c.url;
    } else {
      ASSERT_FALSE(p) << c.url << " gave " << p->native();
      EXPECT_EQ(p.error().text(), c.error) << c.url;
    }
  }
}

TEST(FormUrlencoded, Encode) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"~!'()$,;:@/?#%[]", "%7E%21%27%28%29%24%2C%3B%3A%40%2F%3F%23%25%5B%5D"},
      {"\xC3\xA4\n\x7F", "%C3%A4%0A%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;

  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(build_query({{"compose", "1"}, {"to", "a@b.c"}, {"subject", "Hi there & more"}}),
            "compose=1&to=a%40b.c&subject=Hi+there+%26+more");
  EXPECT_EQ(build_query({{"a", ""}, {"b c", "d"}}), "a=&b+c=d");
}

TEST(FormUrlencoded, Parse) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* in;
    Pairs out;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b&", {{"a", "1"}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%2B%20", {{"a b", "c d+ "}}},
      {"q=%zz%4", {{"q", "%zz%4"}}},
      {"x=%C3%A4&y=%F0%9F%98%80", {{"x", "\xC3\xA4"}, {"y", "\xF0\x9F\x98\x80"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82A", {{"x", "\xEF\xBF\xBD" "A"}}},
      {"x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // a lone surrogate
      {"TO=a%40b&to=c", {{"TO", "a@b"}, {"to", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << c.in;

  const Pairs round{{"to", "a@b.c, d@e.f"}, {"body", "line1\nline2 & 100% \xC3\xA4+"}, {"=", "&"}};
  EXPECT_EQ(parse_form_urlencoded(build_query(round)), round);
  // A query as the parser leaves it reads back the same way.
  const auto u = parse_url("https://a/?subject=Hi%20there+you&to=x%40y");
  ASSERT_TRUE(u);
  EXPECT_EQ(parse_form_urlencoded(*u->query), (Pairs{{"subject", "Hi there you"}, {"to", "x@y"}}));
}

}  // namespace
}  // namespace zelvane::core

namespace zelvane::core {
namespace {

TEST(PercentEncodeComponent, OutsideTextCannotChangeThePath) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {{"c-1_a.b~", "c-1_a.b~"}, {"a/b", "a%2Fb"}, {"x?y#z", "x%3Fy%23z"}, {"..", "%2E%2E"},
                        {".", "%2E"}, {"a b&c=d", "a%20b%26c%3Dd"}, {"ş", "%C5%9F"}, {"%2F", "%252F"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelvane::core
