#include "fake_tarsel/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "curl_client.hpp"

namespace zelvane::fake {
namespace {

using testing::Client;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(FakeServerPatterns, MatchSegmentsParametersAndRest) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/api/v1/me", "/api/v1/me", true},
      {"/api/v1/me", "/api/v1/me/", false},
      {"/api/v1/me", "/api/v1/mex", false},
      {"/api/v1/calls/{id}/decline", "/api/v1/calls/c-17/decline", true},
      {"/api/v1/calls/{id}/decline", "/api/v1/calls//decline", false},
      {"/api/v1/calls/{id}/decline", "/api/v1/calls/a/b/decline", false},
      {"/api/v1/vaulto/**", "/api/v1/vaulto", true},
      {"/api/v1/vaulto/**", "/api/v1/vaulto/nodes/n1/content", true},
      {"/api/v1/vaulto/**", "/api/v1/vaultox", false},
      {"/", "/", true},
      {"/", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;

  std::map<std::string, std::string> params;
  ASSERT_TRUE(path_matches("/a/{x}/b/{y}", "/a/1/b/two", &params));
  EXPECT_THAT(params, ElementsAre(Pair("x", "1"), Pair("y", "two")));
}

class FakeServerTest : public ::testing::Test {
 protected:
  Server server;
  Client client;
  std::string url(const std::string& target) const { return server.base_url() + target; }
};

TEST_F(FakeServerTest, ListensOnLoopbackWithEphemeralPort) {
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(FakeServerTest, HandlerSeesTheWholeRequestAndItsAnswerComesBack) {
  Request seen;
  server.route("POST", "/api/v1/calls/{id}/decline", [&](const Request& r) {
    seen = r;
    return Response{201, {{"X-Answer", "yes"}, {"Content-Type", "application/json"}}, R"({"ok":true})"};
  });
  const auto reply = client.post(url("/api/v1/calls/c-9/decline?a=1&name=two+words%21&flag"), R"({"device":"desktop:app"})",
                                 {"Authorization: Bearer tok", "X-Client: desktop", "Content-Type: application/json"});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_THAT(reply.header_lines, Contains("X-Answer: yes"));

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/calls/c-9/decline");
  EXPECT_EQ(seen.query, "a=1&name=two+words%21&flag");
  EXPECT_EQ(seen.query_param("name"), "two words!");
  EXPECT_EQ(seen.query_param("flag"), "");
  EXPECT_EQ(seen.query_param("missing"), std::nullopt);
  EXPECT_EQ(seen.params.at("id"), "c-9");
  EXPECT_EQ(seen.header("x-client"), "desktop");
  EXPECT_EQ(seen.bearer_token(), "tok");
  EXPECT_EQ(seen.body, R"({"device":"desktop:app"})");
}

TEST_F(FakeServerTest, UnknownRoutesAndOtherMethodsGet404) {
  server.route("GET", "/known", [](const Request&) { return Response::text(200, "hi"); });
  EXPECT_EQ(client.get(url("/known")).status, 200);
  EXPECT_EQ(client.get(url("/unknown")).status, 404);
  EXPECT_EQ(client.send("DELETE", url("/known")).status, 404);
}

TEST_F(FakeServerTest, LaterRouteWinsAndStarMethodMatchesAll) {
  server.route("*", "/api/**", [](const Request& r) { return Response::text(200, "any " + r.method); });
  server.route("GET", "/api/v1/me", [](const Request&) { return Response::text(200, "me"); });
  EXPECT_EQ(client.get(url("/api/v1/me")).body, "me");
  EXPECT_EQ(client.send("PATCH", url("/api/v1/me")).body, "any PATCH");
  EXPECT_EQ(client.get(url("/api/v1/other/deep")).body, "any GET");
}

TEST_F(FakeServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  server.route("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("kaput"); });
  const auto reply = client.get(url("/boom"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body, ::testing::HasSubstr("kaput"));
  EXPECT_EQ(client.get(url("/boom")).status, 500);
}

TEST_F(FakeServerTest, JournalRecordsEveryRequestInOrder) {
  server.route("PUT", "/items/{id}", [](const Request&) { return Response::empty(204); });
  const std::string body = "body-1";
  client.send("PUT", url("/items/7?x=%2F"), {"X-Test: one"}, &body);
  client.get(url("/nowhere"));

  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "PUT");
  EXPECT_EQ(journal[0].path, "/items/7");
  EXPECT_EQ(journal[0].query, "x=%2F");
  EXPECT_EQ(journal[0].target, "/items/7?x=%2F");
  EXPECT_EQ(journal[0].header("X-Test"), "one");
  EXPECT_EQ(journal[0].body, "body-1");
  EXPECT_EQ(journal[0].sequence, 1u);
  EXPECT_EQ(journal[1].path, "/nowhere");
  EXPECT_EQ(journal[1].sequence, 2u);

  EXPECT_EQ(server.requests("PUT", "/items/{id}").size(), 1u);
  EXPECT_EQ(server.requests("*", "/**").size(), 2u);
  server.clear_journal();
  EXPECT_TRUE(server.journal().empty());
}

TEST_F(FakeServerTest, WaitForRequestReturnsOnArrivalOrNothingAfterTheLimit) {
  EXPECT_FALSE(server.wait_for_request("GET", "/late", std::chrono::milliseconds(50)));

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client c;
    c.get(url("/late?n=1"));
  });
  const auto got = server.wait_for_request("GET", "/late");
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->query_param("n"), "1");
  EXPECT_TRUE(server.wait_for_count(1));
  EXPECT_FALSE(server.wait_for_count(2, std::chrono::milliseconds(50)));
}

TEST_F(FakeServerTest, LargeBodyWithExpectContinueArrivesWhole) {
  server.route("POST", "/upload", [](const Request& r) { return Response::text(200, std::to_string(r.body.size())); });
  const std::string big(3 * 1024 * 1024, 'b');
  const auto reply = client.post(url("/upload"), big, {"Expect: 100-continue"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(big.size()));
}

TEST_F(FakeServerTest, KeepAliveReusesOneConnection) {
  server.route("GET", "/ping", [](const Request&) { return Response::text(200, "pong"); });
  const auto first = client.get(url("/ping"));
  const auto second = client.get(url("/ping"));
  const auto third = client.get(url("/ping"));
  EXPECT_EQ(first.new_connections, 1);
  EXPECT_EQ(second.new_connections, 0);
  EXPECT_EQ(third.body, "pong");
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].connection, journal[1].connection);
  EXPECT_EQ(journal[1].connection, journal[2].connection);
}

TEST_F(FakeServerTest, ConnectionCloseIsHonoured) {
  server.route("GET", "/ping", [](const Request&) { return Response::text(200, "pong"); });
  EXPECT_EQ(client.get(url("/ping"), {"Connection: close"}).status, 200);
  const auto again = client.get(url("/ping"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.new_connections, 1);
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].connection, journal[1].connection);
}

TEST_F(FakeServerTest, ConcurrentConnectionsAreServedTogether) {
  // Every answer is held back for a while; all requests must reach the
  // server while the first one is still waiting.
  constexpr int kClients = 6;
  server.route("GET", "/slow/{n}", [](const Request& r) { return Response::text(200, r.params.at("n")); });
  server.fault("GET", "/slow/{n}", Fault::delayed(std::chrono::milliseconds(2000)));

  std::atomic<int> finished{0};
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c;
      bodies[static_cast<std::size_t>(i)] = c.get(url("/slow/" + std::to_string(i))).body;
      ++finished;
    });
  }
  EXPECT_TRUE(server.wait_for_count(kClients));
  EXPECT_EQ(finished.load(), 0);
  for (auto& t : threads) t.join();

  std::set<std::uint64_t> connections;
  for (const auto& r : server.journal()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(FakeServerLifetime, StopsWithOpenIdleConnections) {
  Client client;
  std::string url;
  {
    Server server;
    server.route("GET", "/x", [](const Request&) { return Response::text(200, "x"); });
    url = server.base_url() + "/x";
    EXPECT_EQ(client.get(url).status, 200);  // the connection stays open in curl's cache
  }
  EXPECT_NE(client.get(url).code, CURLE_OK);
}

TEST(FakeServerLifetime, TakenPortIsReported) {
  Server first;
  EXPECT_THROW(Server(Options{.port = first.port()}), std::runtime_error);
}

}  // namespace
}  // namespace zelvane::fake
