/*
 * Checks which node ids are accepted, the error given for the rest, and the request path built
 * from an id.
 */
#include "vaulto/node_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::vaulto {
namespace {

TEST(VaultoNodeId, HexDigitsAndDashesOnly) {
  // False means no error, so 32 + 16 + 16 = 64 characters pass; 65 fail below.
  EXPECT_FALSE(is_valid_node_id(std::string(32, 'a') + std::string(16, '-') + std::string(16, 'F')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("g"), std::string("a/b")}) {
    const auto err = is_valid_node_id(bad);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(err->text(), "invalid: id");
    EXPECT_FALSE(check_node_id(bad)) << bad;
  }
  EXPECT_EQ(node_path("ab-12", "/content"), "/api/v1/vaulto/nodes/ab-12/content");
}

}  // namespace
}  // namespace zelvane::vaulto
