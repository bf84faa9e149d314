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
  ASSERT_TRUE(core::write_atomic(*made, "cookies of an earlier run", false));
  fs::permissions(*made, fs::perms(0644));
  fs::permissions(data / "cookies", fs::perms(0755));
  auto found = private_cookie_file(data);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(mode_of(data / "cookies"), 0700u);
  EXPECT_EQ(mode_of(*found), 0600u);
  EXPECT_EQ(core::read_file(*found).value_or(""), "cookies of an earlier run");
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

}  // namespace
}  // namespace zelvane::webshell
