// The token store against the real Secret Service of the test session (an
// unlocked gnome-keyring on a private bus).

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/token_store.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::net {
namespace {

TEST(KeyringTokenStoreReal, RoundTripThroughTheSecretService) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the session bus of scripts/test-env";
  test::TempDir tmp;
  KeyringTokenStore store(tmp.path());
  const std::string a = "https://keyring-test.example", b = "https://keyring-test.example/";
  ASSERT_TRUE(store.set_token(a, "secret-a"));
  ASSERT_TRUE(store.set_token(b, "secret-b"));
  EXPECT_EQ(store.get_token(a), "secret-a");
  EXPECT_EQ(store.get_token(b), "secret-b");  // a trailing slash is another key
  EXPECT_FALSE(std::filesystem::exists(token_file_path(tmp.path(), a)));  // stored in the keyring, not a file
  ASSERT_TRUE(store.set_token(a, "secret-a2"));
  EXPECT_EQ(store.get_token(a), "secret-a2");
  store.delete_token(a);
  store.delete_token(b);
  EXPECT_EQ(store.get_token(a), std::nullopt);
  EXPECT_EQ(store.get_token(b), std::nullopt);
}

}  // namespace
}  // namespace zelvane::net
