#include "net/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::net {
namespace {

namespace fs = std::filesystem;

// A keyring that is either unreachable or a plain map.
struct FakeKeyring : Keyring {
  bool available = true;
  std::map<std::string, std::string>* items;
  explicit FakeKeyring(std::map<std::string, std::string>* m, bool up) : available(up), items(m) {}
  std::optional<std::string> get(std::string_view, std::string_view user) override {
    if (!available) return std::nullopt;
    auto it = items->find(std::string(user));
    if (it == items->end()) return std::nullopt;
    return it->second;
  }
  bool set(std::string_view, std::string_view user, std::string_view secret) override {
    if (!available) return false;
    (*items)[std::string(user)] = secret;
    return true;
  }
  void remove(std::string_view, std::string_view user) override {
    if (available) items->erase(std::string(user));
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TokenStore, FileNameIsShortDigestOfTheKey) {
  EXPECT_EQ(token_file_path("/d", "https://a.example").filename().string().size(), 6 + 16 + 7);
  EXPECT_NE(token_file_path("/d", "https://a.example"), token_file_path("/d", "https://a.example/"));
}

TEST(TokenStore, KeyringAvailableRemovesOlderFile) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  KeyringTokenStore store(tmp.path(), std::make_unique<FakeKeyring>(&items, true));
  ASSERT_TRUE(core::write_atomic(token_file_path(tmp.path(), "s"), "old", false));
  ASSERT_TRUE(store.set_token("s", " tok "));
  EXPECT_EQ(store.get_token("s"), " tok ");  // keyring secrets are not trimmed
  EXPECT_FALSE(fs::exists(token_file_path(tmp.path(), "s")));
  ASSERT_TRUE(store.set_token("e", ""));
  EXPECT_EQ(store.get_token("e"), "");
  store.delete_token("s");
  EXPECT_EQ(store.get_token("s"), std::nullopt);
}

TEST(TokenStore, UnavailableKeyringFallsBackToUserOnlyFile) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  const auto dir = tmp.path() / "cfg" / "nested";
  KeyringTokenStore store(dir, std::make_unique<FakeKeyring>(&items, false));
  ASSERT_TRUE(store.set_token("https://a", "a-long-token-value"));
  const auto file = token_file_path(dir, "https://a");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(store.set_token("https://a", "short"));
  EXPECT_EQ(core::read_file(file).value(), "short");  // truncated, no trace of the longer one
  EXPECT_EQ(store.get_token("https://a"), "short");
  store.delete_token("https://a");
  EXPECT_FALSE(fs::exists(file));
  store.delete_token("never-stored");
}

TEST(TokenStore, TokenInTheFileWinsOverAStaleKeyringItem) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  auto keyring = std::make_unique<FakeKeyring>(&items, true);
  FakeKeyring* ring = keyring.get();
  KeyringTokenStore store(tmp.path(), std::move(keyring));
  ASSERT_TRUE(store.set_token("k", "old"));
  ring->available = false;  // locked while the page hands over a new token
  ASSERT_TRUE(store.set_token("k", "new"));
  ring->available = true;   // unlocked again, still holding "old"
  EXPECT_EQ(store.get_token("k"), "new");
  ASSERT_TRUE(store.set_token("k", "newest"));  // a keyring write takes over again
  EXPECT_FALSE(fs::exists(token_file_path(tmp.path(), "k")));
  EXPECT_EQ(store.get_token("k"), "newest");
}

TEST(TokenStore, FileContentRules) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  KeyringTokenStore store(tmp.path(), std::make_unique<FakeKeyring>(&items, false));
  struct Case { const char* content; std::optional<std::string> token; };
  const Case cases[] = {{"tok\n", "tok"}, {"  \n\t\n", std::nullopt}, {"", std::nullopt}, {"\xff\xfe", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_TRUE(core::write_atomic(token_file_path(tmp.path(), "k"), c.content, false));
    EXPECT_EQ(store.get_token("k"), c.token) << c.content;
  }
}

// Something other than a regular file at the fallback path reads as no
// file at once: a FIFO without a writer must not hold the caller, a device
// must not be read without end, and the keyring's token is still found.
TEST(TokenStore, FallbackPathThatIsNoRegularFileReadsAsNone) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  const auto file = token_file_path(tmp.path(), "k");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  KeyringTokenStore down(tmp.path(), std::make_unique<FakeKeyring>(&items, false));
  EXPECT_EQ(down.get_token("k"), std::nullopt);
  items["k"] = "from-keyring";
  KeyringTokenStore up(tmp.path(), std::make_unique<FakeKeyring>(&items, true));
  EXPECT_EQ(up.get_token("k"), "from-keyring");
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(down.get_token("k"), std::nullopt);
  EXPECT_EQ(up.get_token("k"), "from-keyring");
  // A token file over the bound is no token either.
  fs::remove(file);
  ASSERT_TRUE(core::write_atomic(file, std::string(core::kMaxSmallFileBytes + 1, 'a'), false));
  EXPECT_EQ(down.get_token("k"), std::nullopt);
}

TEST(TokenStore, ExistingReadableFileBecomesUserOnly) {
  test::TempDir tmp;
  std::map<std::string, std::string> items;
  KeyringTokenStore store(tmp.path(), std::make_unique<FakeKeyring>(&items, false));
  const auto file = token_file_path(tmp.path(), "k");
  ASSERT_TRUE(core::write_atomic(file, "x", false));
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(store.set_token("k", "y"));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(TokenStore, DirectoryThatCannotBeCreatedIsAnError) {
  test::TempDir tmp;
  ASSERT_TRUE(core::write_atomic(tmp.path() / "file", "x", false));
  std::map<std::string, std::string> items;
  KeyringTokenStore store(tmp.path() / "file", std::make_unique<FakeKeyring>(&items, false));
  auto r = store.set_token("k", "t");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(store.get_token("k"), std::nullopt);
}

}  // namespace
}  // namespace zelvane::net
