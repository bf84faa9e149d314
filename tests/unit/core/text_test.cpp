// The shared text helpers: white space, UTF-8 validation, repair and cuts
// that never split a scalar value.

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zelvane::core {
namespace {

TEST(Text, TrimAsciiLeavesOtherSpace) {
  EXPECT_EQ(trim_ascii(" \t\r\n\fa b\n"), "a b");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII white space
  EXPECT_EQ(trim_ascii("   "), "");
  EXPECT_EQ(trim_ascii("\va\v"), "\va\v");

  // The C set adds vertical tab and nothing else.
  EXPECT_EQ(trim_c_space("\v \t\r\n\fa\vb\v\n"), "a\vb");
  EXPECT_EQ(trim_c_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_c_space("\v\v"), "");
}

TEST(Text, Utf8ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"ascii", true, "ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                                    // cut short: one U+FFFD
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
      {"a\xF4\x90\x80\x80", false, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"x\xE2\x82" "y", false, "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_replace_invalid(c.in), c.repaired) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_replace_invalid(c.in)));
  }
}

TEST(Text, PrefixCountsScalarValues) {
  EXPECT_EQ(utf8_prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace zelvane::core
