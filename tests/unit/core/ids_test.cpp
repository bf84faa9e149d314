#include <gtest/gtest.h>

#include <string>

#include "core/ids.hpp"

namespace zelvane::core {
namespace {

TEST(Ids, CallIdsAreShortAsciiWords) {
  const std::pair<std::string, bool> cases[] = {
      {"call-1A", true},          {std::string(64, 'a'), true}, {"", false},
      {std::string(65, 'a'), false}, {"call_1", false},          {"a/b", false},
      {"..", false},              {"a b", false},               {"\xC3\xA7", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_call_id(id), valid) << id;
}

}  // namespace
}  // namespace zelvane::core
