// Base64: the test vectors of RFC 4648 both ways, and the strict decoder that
// takes only the canonical padded form.

#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

namespace zelvane::core {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), plain) << coded;
  }
  // The explicit length keeps the leading NUL byte, which would otherwise end the string before it
  // began. The 12 counts three raw bytes, a space, six letters and two more raw bytes.
  const std::string bytes("\x00\xff\x10 binary\xfb\xef", 12);
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, UrlFormSwapsTwoLettersAndDropsPadding) {
  // The bytes FB FF BF regroup into the six-bit values 62, 63, 62, 63, so the result consists of
  // just the two letters that differ between the alphabets.
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode(""), "");
}

TEST(Base64, DecoderTakesOnlyTheCanonicalPaddedForm) {
  // TR== and TWF= have the right length but leave non-zero bits behind the last whole byte: R is
  // 010001, and its low four bits must be zero.
  for (const char* bad : {"TWF", "TQ=", "TR==", "TWF=", "T===", "====", "TQ==TWFu", "TW=u", "TW-u", "TW_u", "TW u",
                          "TWFu\n", "Zg"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelvane::core
