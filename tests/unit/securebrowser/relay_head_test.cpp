/*
 * Tests the relay's work on the head of a proxy request, as plain bytes without a socket.
 * find_head_end finds where the head stops in a buffer that grows with each read,
 * client_authorized compares the credentials the client sent, and build_gateway_head checks the
 * head and rewrites it with the gateway's credentials. A broken rule comes back as a short fixed
 * text, and relay_reply_bytes builds a complete HTTP response.
 */
#include "securebrowser/relay/relay_head.hpp"

#include <gtest/gtest.h>

namespace zelvane::securebrowser {
namespace {

constexpr std::string_view kAuth = "Basic Z3c6cHc=";

// Folds success and failure into one string, so a table row can expect either "ok" or the text of
// the broken rule.
std::string rule_of(std::string_view head) {
  auto out = build_gateway_head(head, kAuth);
  return out ? "ok" : std::string(out.error().text);
}

TEST(RelayHead, RequestLineAndTargetRules) {
  struct Case {
    const char* head;
    const char* expect;
  } cases[] = {
      {"CONNECT a.example:443 HTTP/1.1\r\n\r\n", "ok"},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "ok"},
      {"CONNECT a.example:+8080 HTTP/1.1\r\n\r\n", "ok"},
      {"CONNECT a.example:0 HTTP/1.1\r\n\r\n", "bad target"},
      {"CONNECT a.example:65536 HTTP/1.1\r\n\r\n", "bad target"},
      {"CONNECT a.example HTTP/1.1\r\n\r\n", "bad target"},
      {"CONNECT a/b:443 HTTP/1.1\r\n\r\n", "bad target"},
      {"GET http://a.example/x HTTP/1.1\r\n\r\n", "ok"},
      {"GET HTTP://a.example/x HTTP/1.0\r\n\r\n", "ok"},
      {"GET /x HTTP/1.1\r\n\r\n", "bad target"},
      {"GET https://a.example/ HTTP/1.1\r\n\r\n", "bad target"},
      {"GET http://a.example/a b HTTP/1.1\r\n\r\n", "bad request"},
      {"GET  http://a.example/ HTTP/1.1\r\n\r\n", "bad request"},
      {"get http://a.example/ HTTP/1.1\r\n\r\n", "bad request"},
      {"GET http://a.example/ HTTP/2\r\n\r\n", "bad request"},
      {"GET http://a.example/ HTTP/1.1\r\nX-\xff: 1\r\n\r\n", "bad request"},
      {"GET http://a.example/ HTTP/1.1\r\nBad Name: 1\r\n\r\n", "bad header"},
      {"GET http://a.example/ HTTP/1.1\r\nno colon\r\n\r\n", "bad header"},
      {"GET http://a.example/ HTTP/1.1\r\n: empty\r\n\r\n", "bad header"},
      {"GET http://a.example/ HTTP/1.1\r\nA: b\rc\r\n\r\n", "bad header"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_of(c.head), c.expect) << c.head;
}

TEST(RelayHead, AtMostOneHundredHeaderLines) {
  // The limit counts header lines only, not the request line or the closing blank line: 100 pass
  // and the next one fails.
  std::string head = "GET http://a/ HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(rule_of(head + "\r\n"), "ok");
  EXPECT_EQ(rule_of(head + "X-last: v\r\n\r\n"), "too many headers");
}

TEST(RelayHead, RewritesCredentialsAndHopByHopLines) {
  // The client's own Proxy-Authorization and its connection headers are removed, then the
  // gateway's credentials and Connection: close are added at the end. With close, the connection
  // is not reused for a second request whose head has not been rewritten.
  auto get = build_gateway_head(
      "GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic mine\r\nConnection: keep-alive\r\n"
      "Keep-Alive: 5\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
      kAuth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->bytes,
            "GET http://a/ HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nProxy-Authorization: Basic Z3c6cHc=\r\n"
            "Connection: close\r\n\r\n");

  // For CONNECT only Proxy-Authorization is replaced, found in any letter case so that two such
  // lines never go out. The connection headers stay, and no close is added.
  auto connect = build_gateway_head(
      "CONNECT a:443 HTTP/1.1\r\nproxy-authorization: Basic mine\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n\r\n",
      kAuth);
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->connect);
  EXPECT_EQ(connect->bytes,
            "CONNECT a:443 HTTP/1.1\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
            "Proxy-Authorization: Basic Z3c6cHc=\r\n\r\n");
}

TEST(RelayHead, FindsTerminatorSplitAcrossReads) {
  // The blank line starts at 22 and the body at 26. After a read of 25 bytes, a search from 25
  // would miss the terminator, while one that backs up 3 finds it at 22.
  const std::string buf = "GET http://a/ HTTP/1.1\r\n\r\nbody";
  // The previous read ended after "\r\n\r" (3 bytes before its end is where the search starts).
  EXPECT_EQ(find_head_end(buf, buf.find("\r\n\r\n") + 3), buf.find("body"));
  EXPECT_EQ(find_head_end(buf, 0), buf.find("body"));
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n", 0), std::string::npos);
}

TEST(RelayHead, ClientMustPresentTheProcessSecret) {
  const std::string expected = "Basic c2VjcmV0";
  // The header name matches in any letter case, and spaces around the value do not count.
  EXPECT_TRUE(client_authorized("CONNECT a:1 HTTP/1.1\r\nPROXY-AUTHORIZATION:  Basic c2VjcmV0 \r\n\r\n", expected));
  EXPECT_FALSE(client_authorized("CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV1\r\n\r\n", expected));
  EXPECT_FALSE(client_authorized("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n", expected));
  EXPECT_FALSE(client_authorized("CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: \r\n\r\n", ""));
}

TEST(RelayHead, ReplyBytes) {
  // Content-Length has to equal the length of the text, here 28; a larger number would keep the
  // client waiting for more.
  EXPECT_EQ(relay_reply_bytes(relay_reply::session_ended),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n"
            "Connection: close\r\n\r\nsecure browser session ended");
  EXPECT_NE(relay_reply_bytes(relay_reply::proxy_auth).find("Proxy-Authenticate: Basic realm="), std::string::npos);
}

TEST(RelayHead, TlsServerNames) {
  // Addresses count as names, and so do underscores and one trailing dot. Empty labels inside the
  // name and letters outside ASCII do not.
  for (const char* ok : {"gw.example", "127.0.0.1", "::1", "a-b_c.example."}) EXPECT_TRUE(is_tls_server_name(ok)) << ok;
  for (const char* bad : {"", "a..b", "exa mple", "a/b", "ünï.example"}) EXPECT_FALSE(is_tls_server_name(bad)) << bad;
}

}  // namespace
}  // namespace zelvane::securebrowser
