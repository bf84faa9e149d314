/*
 * Tests the two checks on identifiers: one for call ids, and one for texts that become a single
 * component of a path. Both tables pair an input with the expected verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ids.hpp"

namespace zelvane::core {
namespace {

TEST(Ids, CallIdsAreShortAsciiWords) {
  // 64 characters is the longest accepted id. The explicit length 3 keeps the NUL inside the text,
  // where a plain literal would end at "a".
  const std::pair<std::string, bool> cases[] = {
      {"call-1A", true},          {std::string(64, 'a'), true}, {"", false},
      {std::string(65, 'a'), false}, {"call_1", false},          {"a/b", false},
      {"..", false},              {"a b", false},               {"\xC3\xA7", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_call_id(id), valid) << id;
}

TEST(Ids, FileNamePartsCannotLeaveTheirFolder) {
  // Dots are refused just when they are the whole name, so "..a" passes. The limit of 255 counts
  // bytes.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789ab", true},        {"..a", true},       {"a b.\xC3\xA7", true},
      {std::string(255, 'a'), true}, {"", false},         {std::string(256, 'a'), false},
      {".", false},                  {"..", false},       {"/", false},
      {"../../Projects/package", false}, {"/etc/x", false}, {"a/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [part, valid] : cases) EXPECT_EQ(is_file_name_part(part), valid) << part;
  // The second argument replaces the default limit, and a text of exactly that length still
  // passes.
  EXPECT_TRUE(is_file_name_part("abcd", 4));
  EXPECT_FALSE(is_file_name_part("abcde", 4));
}

}  // namespace
}  // namespace zelvane::core
