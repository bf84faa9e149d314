// What the fake Vaulto refuses on its own: the tus rules a client that works
// never runs into, and the token check of its routes.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "curl_client.hpp"
#include "fake_tarsel/fake_tarsel.hpp"

namespace zelvane::fake {
namespace {

constexpr const char* kVaultoToken = "tok-0123456789abcdefghij";
const std::string kAuth = std::string("Authorization: Bearer ") + kVaultoToken;

class FakeVaultoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
    tarsel.add_token(kVaultoToken, "u-1");
    root = tarsel.vaulto().add_folder(std::nullopt, "Root");
  }
  std::string url(const std::string& path) { return tarsel.base_url() + path; }
  std::string location_of(const testing::Reply& r) {
    for (const auto& line : r.header_lines)
      if (line.rfind("Location: ", 0) == 0) return line.substr(10);
    return {};
  }

  FakeTarsel tarsel;
  testing::Client client;
  std::string root;
};

TEST_F(FakeVaultoTest, TusUploadsKeepTheirRules) {
  const std::string meta = "filename " + core::base64_encode("a.txt") + ",parent " + core::base64_encode(root);
  auto created = client.send("POST", url("/api/v1/vaulto/uploads"),
                             {kAuth, "Tus-Resumable: 1.0.0", "Upload-Length: 4", "Upload-Metadata: " + meta});
  ASSERT_EQ(created.status, 201);
  const std::string loc = location_of(created);
  ASSERT_FALSE(loc.empty());

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    long status;
  };
  const std::string part = "ab";
  const std::vector<Case> cases = {
      {"wrong content type", {kAuth, "Tus-Resumable: 1.0.0", "Content-Type: text/plain", "Upload-Offset: 0"}, part, 415},
      {"offset ahead", {kAuth, "Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream", "Upload-Offset: 1"}, part, 409},
      {"no token", {"Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}, part, 401},
      {"first half", {kAuth, "Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream", "Upload-Offset: 0"}, part, 204},
      {"beyond the length", {kAuth, "Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream", "Upload-Offset: 2"}, "cde", 400},
      {"the rest", {kAuth, "Tus-Resumable: 1.0.0", "Content-Type: application/offset+octet-stream", "Upload-Offset: 2"}, "cd", 204},
  };
  for (const auto& c : cases) {
    auto r = client.send("PATCH", url(loc), c.headers, &c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  const auto stored = tarsel.vaulto().child(root, "a.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "abcd");
  EXPECT_EQ(client.send("HEAD", url(loc), {kAuth, "Tus-Resumable: 1.0.0"}).status, 404);
  EXPECT_EQ(client.send("POST", url("/api/v1/vaulto/uploads"), {kAuth, "Upload-Length: 4", "Upload-Metadata: " + meta}).status,
            412);
}

}  // namespace
}  // namespace zelvane::fake
