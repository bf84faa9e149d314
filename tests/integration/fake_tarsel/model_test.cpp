#include "fake_tarsel/fake_tarsel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "curl_client.hpp"

namespace zelvane::fake {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-0123456789abcdefghij";

class FakeTarselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarsel.add_account({.id = "u-1", .display_name = "Ada Lovelace", .org_name = "Acme"});
    tarsel.add_token(kToken, "u-1");
  }
  testing::Reply me(const std::vector<std::string>& headers) {
    return client.get(tarsel.base_url() + "/api/v1/me", headers);
  }
  FakeTarsel tarsel;
  testing::Client client;
};

TEST_F(FakeTarselTest, MeAnswersTheUserOfAValidBearerToken) {
  const auto reply = me({std::string("Authorization: Bearer ") + kToken, "X-Client: desktop"});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply.body),
            nlohmann::json::parse(R"({"user":{"id":"u-1","display_name":"Ada Lovelace"}})"));
  EXPECT_EQ(tarsel.server().wait_for_request("GET", "/api/v1/me")->header("X-Client"), "desktop");
}

TEST_F(FakeTarselTest, MeRefusesMissingUnknownAndOtherSchemes) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer tok-unknown-000000000000"},
      {std::string("Authorization: Basic ") + kToken},
      {"Authorization: Bearer "},
  };
  for (const auto& headers : refused) {
    const auto reply = me(headers);
    EXPECT_EQ(reply.status, 401) << (headers.empty() ? "no header" : headers[0]);
  }
}

TEST_F(FakeTarselTest, TokensComeAndGoAtRunTime) {
  const std::string header = std::string("Authorization: Bearer ") + kToken;
  tarsel.revoke_token(kToken);
  EXPECT_EQ(me({header}).status, 401);
  tarsel.add_token(kToken, "u-1");
  EXPECT_EQ(me({header}).status, 200);
  // A token of an account that was never added is not valid.
  tarsel.add_token("tok-orphan-0000000000000", "u-nobody");
  EXPECT_EQ(me({"Authorization: Bearer tok-orphan-0000000000000"}).status, 401);
  // An account without a display name answers null.
  tarsel.add_account({.id = "u-1", .display_name = "", .org_name = ""});
  EXPECT_TRUE(nlohmann::json::parse(me({header}).body)["user"]["display_name"].is_null());
}

TEST_F(FakeTarselTest, TestRoutesReplaceTheDefaults) {
  tarsel.server().route("GET", "/api/v1/me", [](const Request&) { return Response::json(503, "{}"); });
  EXPECT_EQ(me({std::string("Authorization: Bearer ") + kToken}).status, 503);
}

TEST_F(FakeTarselTest, WebPageLoadsItsScript) {
  const auto page = client.get(tarsel.base_url() + "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Tarsel</title>"));
  EXPECT_THAT(page.body, HasSubstr(R"(<script src="/app.js"></script>)"));
  EXPECT_THAT(page.header_lines, ::testing::Contains(HasSubstr("text/html")));
}

TEST_F(FakeTarselTest, ScriptHandsTheWebSessionOverOnlyInsideTheShell) {
  const auto signed_out = client.get(tarsel.base_url() + "/app.js");
  ASSERT_EQ(signed_out.status, 200);
  EXPECT_THAT(signed_out.body, HasSubstr("var session = null;"));
  EXPECT_THAT(signed_out.body, Not(HasSubstr(kToken)));

  tarsel.sign_in_web(kToken);
  const auto signed_in = client.get(tarsel.base_url() + "/app.js");
  EXPECT_THAT(signed_in.body,
              HasSubstr(std::string(R"(var session = {"orgName":"Acme","token":")") + kToken + R"(","userId":"u-1"};)"));
  // The call is guarded by the shell's presence.
  const auto guard = signed_in.body.find("if (!window.__SHELL__)");
  const auto call = signed_in.body.find(R"(window.__SHELL__.core.invoke("link_session", session))");
  ASSERT_NE(guard, std::string::npos);
  ASSERT_NE(call, std::string::npos);
  EXPECT_LT(guard, call);

  tarsel.sign_out_web();
  EXPECT_THAT(client.get(tarsel.base_url() + "/app.js").body, HasSubstr("var session = null;"));
}

}  // namespace
}  // namespace zelvane::fake
