// The rules that keep a window's page and cookies as the user expects: the
// pace of showing a page again after its web process ended, and the modes of
// the cookie file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "webshell/cookie_store.hpp"
#include "webshell/process_revival.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessRevival, OnceAMinutePerWindowAndARefusalDoesNotPutTheNextOff) {
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    std::chrono::seconds at;
    bool reloads;
  };
  // Each process end of one window, in order.
  const Step steps[] = {{0s, true}, {1s, false}, {59s, false}, {60s, true}, {100s, false}, {121s, true}, {600s, true}};
  ProcessRevival window;
  for (const auto& s : steps) EXPECT_EQ(window.admit(t0 + s.at), s.reloads) << "at " << s.at.count() << " s";
  // Windows do not share the pace.
  ProcessRevival other;
  EXPECT_EQ(other.wait(t0), 0s);
  EXPECT_TRUE(other.admit(t0 + 601s));
  // A refused reload is due once the minute since the last one has passed,
  // and a reload the user brought counts as the last one.
  EXPECT_EQ(other.wait(t0 + 611s), 50s);
  other.reloaded(t0 + 630s);
  EXPECT_FALSE(other.admit(t0 + 662s));
  EXPECT_EQ(other.wait(t0 + 662s), 28s);
  EXPECT_EQ(other.wait(t0 + 700s), 0s);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The first bytes of a database of `pages` pages of 4096 bytes as SQLite
// writes them; `counted` false: a header whose page count is stale.
std::string database(std::uint32_t pages, bool counted = true) {
  std::string bytes(std::size_t{pages} * 4096, '\0');
  bytes.replace(0, 16, std::string("SQLite format 3") + '\0');
  const auto put = [&](std::size_t at, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) bytes[at + i] = static_cast<char>(v & 0xff);
  };
  put(16, 4096, 2);
  bytes[18] = bytes[19] = 1;
  put(21, 0x402020, 3);
  put(24, 7, 4);
  put(28, pages, 4);
  put(92, counted ? 7 : 6, 4);
  return bytes;
}

const std::string kHotJournal = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7") + std::string(504, '\1');

TEST(CookieFile, UserOnlyWhetherMadeOrFoundAndItsCookiesKept) {
  test::TempDir home;
  const fs::path data = home.path() / "data";
  // Made afresh.
  auto made = private_cookie_file(data);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, data / "cookies" / "cookies.sqlite");
  EXPECT_EQ(mode_of(data / "cookies"), 0700u);
  EXPECT_EQ(mode_of(*made), 0600u);
  EXPECT_EQ(fs::file_size(*made), 0u);

  // Found readable by others (an older run, a copied home): narrowed, kept.
  ASSERT_TRUE(core::write_atomic(*made, database(2), false));
  fs::permissions(*made, fs::perms(0644));
  fs::permissions(data / "cookies", fs::perms(0755));
  auto found = private_cookie_file(data);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(mode_of(data / "cookies"), 0700u);
  EXPECT_EQ(mode_of(*found), 0600u);
  EXPECT_EQ(core::read_file(*found).value_or(""), database(2));
}

TEST(CookieBound, OnlyTheSitesPastItLoseTheirCookies) {
  constexpr std::uint64_t KiB = 1024;
  struct Case {
    const char* name;
    std::map<std::string, std::uint64_t> sites;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"all within", {{"tarsel.example", 8 * KiB}, {"a.example", 700 * KiB}}, {}},
      {"one site past its share", {{"tarsel.example", 8 * KiB}, {"flood.example", 1025 * KiB}}, {"flood.example"}},
      // Many sites within their share but past the context's: the largest go
      // until the rest fits.
      {"many sites past the whole",
       {{"tarsel.example", 8 * KiB}, {"a.example", 1000 * KiB}, {"b.example", 1000 * KiB}, {"c.example", 1000 * KiB},
        {"d.example", 1000 * KiB}, {"e.example", 900 * KiB}},
       {"d.example"}},
      {"exactly at the bounds", {{"a.example", 1024 * KiB}, {"b.example", 1024 * KiB}, {"c.example", 1024 * KiB},
                                 {"d.example", 1024 * KiB}},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sites_past_cookie_bound(c.sites), c.gone) << c.name;
}

TEST(CookieFile, RefusesALinkOrAnotherKindInItsPlace) {
  test::TempDir home;
  struct Case {
    const char* name;
    void (*place)(const fs::path& data);
  };
  const Case cases[] = {
      {"link as the file",
       [](const fs::path& data) {
         fs::create_directories(data / "cookies");
         fs::create_symlink("/etc/hostname", data / "cookies" / "cookies.sqlite");
       }},
      {"folder as the file", [](const fs::path& data) { fs::create_directories(data / "cookies" / "cookies.sqlite"); }},
      {"file as the folder",
       [](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "cookies") << "x";
       }},
      {"link as the folder",
       [](const fs::path& data) {
         fs::create_directories(data / "elsewhere");
         fs::create_symlink(data / "elsewhere", data / "cookies");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path data = home.path() / std::to_string(++n);
    c.place(data);
    EXPECT_FALSE(private_cookie_file(data)) << c.name;
  }
}

TEST(CookieFile, DamageIsToldFromTheHeaderAndSizeAndASoundFileIsNeverJudgedDamaged) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string journal;  // beside it as cookies.sqlite-journal, when not empty
    bool damaged;
  };
  std::string odd_page = database(2);
  odd_page[16] = 0x03;  // 1000
  odd_page[17] = static_cast<char>(0xe8);
  std::string garbage(8192, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) >> 3);
  const Case cases[] = {
      {"empty: a new database", "", "", false},
      {"sound", database(3), "", false},
      {"larger than its count (SQLite reads the count)", database(3) + std::string(4096, '\0'), "", false},
      {"stale count, whole pages", database(3, false).substr(0, 8192), "", false},
      {"cut inside a page", database(3).substr(0, 5000), "", true},
      {"cut at a page, short of its count", database(3).substr(0, 8192), "", true},
      {"cut inside the header", database(3).substr(0, 60), "", true},
      {"garbage", garbage, "", true},
      {"a page size SQLite never writes", odd_page, "", true},
      {"cut, its hot journal beside", database(3).substr(0, 5000), kHotJournal, false},
      {"cut, an emptied journal beside", database(3).substr(0, 5000), std::string(512, '\0'), true},
      {"garbage, a hot journal beside", garbage, kHotJournal, true},
  };
  test::TempDir home;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = home.path() / std::to_string(++n);
    fs::create_directories(dir);
    ASSERT_TRUE(core::write_atomic(dir / "cookies.sqlite", c.bytes, false));
    if (!c.journal.empty()) {
      ASSERT_TRUE(core::write_atomic(dir / "cookies.sqlite-journal", c.journal, false));
    }
    EXPECT_EQ(cookie_file_damaged(dir / "cookies.sqlite"), c.damaged) << c.name;
  }
}

TEST(CookieFile, ADamagedOneIsKeptAsideInOnePlaceAndANewOneMade) {
  test::TempDir home;
  const fs::path data = home.path() / "data";
  const fs::path dir = data / "cookies";
  fs::create_directories(dir);
  // Kept from an earlier damage, with a journal of its own.
  ASSERT_TRUE(core::write_atomic(dir / kDamagedCookieFile, "the earlier one", false));
  ASSERT_TRUE(core::write_atomic(dir / (std::string(kDamagedCookieFile) + "-wal"), "its log", false));
  const std::string cut = database(3).substr(0, 5000);
  ASSERT_TRUE(core::write_atomic(dir / kCookieFile, cut, false));
  ASSERT_TRUE(core::write_atomic(dir / "cookies.sqlite-journal", std::string(512, '\0'), false));

  auto file = private_cookie_file(data);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(fs::file_size(*file), 0u);
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(core::read_file(dir / kDamagedCookieFile).value_or(""), cut);
  const std::set<std::string> want{kCookieFile, kDamagedCookieFile, std::string(kDamagedCookieFile) + "-journal"};
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, want);

  // The new one (empty, then sound) stays, start after start.
  ASSERT_TRUE(core::write_atomic(*file, database(2), false));
  ASSERT_TRUE(private_cookie_file(data));
  EXPECT_EQ(core::read_file(*file).value_or(""), database(2));
  EXPECT_EQ(core::read_file(dir / kDamagedCookieFile).value_or(""), cut);
}

}  // namespace
}  // namespace zelvane::webshell
