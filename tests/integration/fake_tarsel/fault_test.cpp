/*
 * Drives a real server on a local port through curl and checks how its injected faults behave:
 * fixed statuses, windows of calls, precedence, delays and bodies cut short. The fixture gives
 * each test a fresh server with one route, and a test sets a fault by method and path pattern,
 * then compares what the client receives. Faults last until they are cleared or their window of
 * calls has passed.
 */
#include "fake_tarsel/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "curl_client.hpp"

namespace zelvane::fake {
namespace {

using testing::Client;
using namespace std::chrono_literals;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The padding makes the body 33 bytes for the id "a", long enough for a cut to show.
    server.route("*", "/api/v1/items/{id}", [](const Request& r) {
      return Response::json(200, R"({"id":")" + r.params.at("id") + R"(","padding":"0123456789"})");
    });
  }
  // A call that got no response at all yields 0 here, since only the status is kept.
  long status_of(const std::string& method, const std::string& target) {
    return client.send(method, server.base_url() + target).status;
  }
  std::vector<long> statuses(int calls) {
    std::vector<long> out;
    for (int i = 0; i < calls; ++i) out.push_back(status_of("GET", "/api/v1/items/a"));
    return out;
  }
  Server server;
  Client client;
};

TEST_F(FaultTest, StatusForEveryCallUntilCleared) {
  server.fault("GET", "/api/v1/items/{id}", Fault::with_status(503, "busy"));
  const auto reply = client.get(server.base_url() + "/api/v1/items/a");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "busy");
  EXPECT_EQ(status_of("GET", "/api/v1/items/b"), 503);
  EXPECT_EQ(status_of("POST", "/api/v1/items/b"), 200);  // other methods are untouched
  server.clear_faults();
  // The third GET for the count below, after a and b under the fault; the POST is not among them.
  EXPECT_EQ(status_of("GET", "/api/v1/items/a"), 200);
  // Faulted calls are in the journal like any other.
  EXPECT_EQ(server.requests("GET", "/api/v1/items/{id}").size(), 3u);
}

TEST_F(FaultTest, CallWindowsCountFromWhenTheFaultWasSet) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<long> expected;
  };
  // from_call is the first call hit, counted from 1, and times is how many are hit in a row: 2 and
  // 2 fail calls 2 and 3. Left unset, the window starts at the first call or never ends.
  const Case cases[] = {
      {"only the 2nd", Fault::only_call(2, Fault::with_status(500)), {200, 500, 200, 200}},
      {"2nd and 3rd", [] { auto f = Fault::with_status(429); f.from_call = 2; f.times = 2; return f; }(),
       {200, 429, 429, 200}},
      {"first two", [] { auto f = Fault::with_status(401); f.times = 2; return f; }(), {401, 401, 200, 200}},
      {"from the 3rd on", [] { auto f = Fault::with_status(507); f.from_call = 3; return f; }(), {200, 200, 507, 507}},
  };
  for (const auto& c : cases) {
    // Were these two counted, the four calls below would be the 3rd to 6th, and the "only the 2nd"
    // case would see no 500.
    statuses(2);  // earlier calls do not count
    server.fault("GET", "/api/v1/items/{id}", c.fault);
    EXPECT_EQ(statuses(4), c.expected) << c.name;
    server.clear_faults();
  }
}

TEST_F(FaultTest, NewestMatchingFaultWinsAndUnroutedPathsCanFail) {
  server.fault("*", "/api/v1/**", Fault::with_status(500));
  // Set later, so it beats the wider pattern for GET; the DELETE below still falls to the 500.
  server.fault("GET", "/api/v1/items/{id}", Fault::with_status(409));
  EXPECT_EQ(status_of("GET", "/api/v1/items/a"), 409);
  EXPECT_EQ(status_of("DELETE", "/api/v1/items/a"), 500);
  EXPECT_EQ(status_of("GET", "/api/v1/no/route/here"), 500);
  EXPECT_EQ(status_of("GET", "/elsewhere"), 404);
}

TEST_F(FaultTest, DelayHoldsTheAnswerBack) {
  server.fault("GET", "/api/v1/items/{id}", Fault::only_call(1, Fault::delayed(400ms)));
  // The other thread has the client to itself until pending.get(); meanwhile this one touches only
  // the server.
  auto pending = std::async(std::launch::async, [&] { return client.get(server.base_url() + "/api/v1/items/a"); });
  const auto start = std::chrono::steady_clock::now();
  // The request is journalled on arrival, before its answer leaves.
  ASSERT_TRUE(server.wait_for_request("GET", "/api/v1/items/{id}"));
  const auto reply = pending.get();
  // The clock starts after the call was launched, so part of the 400 ms may already be gone; 300
  // ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, ::testing::HasSubstr(R"("id":"a")"));
}

TEST_F(FaultTest, DroppedConnectionSendsHalfTheBodyThenCloses) {
  const std::string full = client.get(server.base_url() + "/api/v1/items/a").body;
  server.fault("GET", "/api/v1/items/{id}", Fault::only_call(1, Fault::dropped_mid_body()));

  const auto cut = client.get(server.base_url() + "/api/v1/items/a");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.status, 200);
  // Half of 33 bytes rounds down to 16, while Content-Length still announces 33, which is why curl
  // reports a partial file.
  EXPECT_EQ(cut.body, full.substr(0, full.size() / 2));
  EXPECT_THAT(cut.header_lines, ::testing::Contains("Content-Length: " + std::to_string(full.size())));

  // The server goes on serving, on a new connection.
  const auto next = client.get(server.base_url() + "/api/v1/items/a");
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.body, full);
  // The cut connection cannot be reused, so curl has to open another.
  EXPECT_EQ(next.new_connections, 1);
}

TEST_F(FaultTest, DroppedConnectionWithStatusAndFillerBody) {
  auto with_status = Fault::with_status(206);
  with_status.drop_mid_body = true;
  with_status.body = "abcdefgh";
  // Nothing is routed at /a: the fault supplies both status and body, and 4 of its 8 bytes arrive.
  server.fault("GET", "/a", with_status);
  const auto cut = client.get(server.base_url() + "/a");
  EXPECT_EQ(cut.status, 206);
  EXPECT_EQ(cut.body, "abcd");

  server.route("GET", "/empty", [](const Request&) { return Response::empty(200); });
  // An empty answer has no half to send, so the server puts a filler body in its place and cuts
  // that.
  server.fault("GET", "/empty", Fault::dropped_mid_body());
  const auto filler = client.get(server.base_url() + "/empty");
  EXPECT_EQ(filler.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(filler.body.size(), 512u);
}

// Client and future are declared outside the block so that both outlive the server. The url is
// captured by value, because the thread may still need it once the server is gone.
TEST(FaultLifetime, ServerStopsWhileAnAnswerIsHeldBack) {
  Client client;
  std::future<testing::Reply> pending;
  {
    Server server;
    server.fault("GET", "/hold", Fault::delayed(std::chrono::hours(1)));
    pending = std::async(std::launch::async, [&client, url = server.base_url() + "/hold"] { return client.get(url); });
    // Makes sure the request is being held before the block ends and the server's destructor runs.
    ASSERT_TRUE(server.wait_for_request("GET", "/hold"));
  }
  EXPECT_NE(pending.get().code, CURLE_OK);
}

}  // namespace
}  // namespace zelvane::fake
