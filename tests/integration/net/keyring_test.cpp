// The token store against the real Secret Service of the test session (an
// unlocked gnome-keyring on a private bus).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "net/token_store.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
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

// A locked keyring asks an unlock prompt that never comes: the store gives up
// after its bound, reads and writes the user-only file instead, and does not
// wait on the silent keyring again for the next steps.
//
// The library binds to the session bus at its process's first keyring call
// and keeps that bus, so the case runs in a process of its own (this test
// binary again, told so by kSilentChild) whose first call meets the locked
// keyring, whatever ran before it here.
constexpr const char* kSilentChild = "ZT_KEYRING_SILENT_CHILD";

void silent_keyring_case() {
  test::TempDir tmp;
  const auto dir = tmp.path() / "config";
  KeyringTokenStore store(dir, make_secret_service_keyring(std::chrono::milliseconds(500)));
  test::LogCapture log(log::Level::Info);
  const std::string key = "https://silent.example";

  EXPECT_EQ(store.get_token(key), std::nullopt);
  ASSERT_TRUE(store.set_token(key, "tok-silent"));
  const auto file = token_file_path(dir, key);
  EXPECT_EQ(core::read_file(file).value_or(""), "tok-silent");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.get_token(key), "tok-silent");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "işletim sistemi anahtar deposu kullanılamıyor; belirteç kullanıcıya özel dosyada"});
  store.delete_token(key);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(KeyringTokenStoreReal, ASilentKeyringCountsAsAFailureAndTheFileServes) {
  if (std::getenv(kSilentChild)) return silent_keyring_case();
  test::PrivateBus bus;
  if (!bus.lock_keyring()) GTEST_SKIP() << "needs gnome-keyring-daemon";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  test::Child child(std::filesystem::read_symlink("/proc/self/exe").string(), {filter},
                    {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {kSilentChild, "1"}});
  const auto status = child.wait(std::chrono::seconds(60));
  const auto output = child.output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace zelvane::net
