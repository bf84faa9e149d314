// A damaged cookie file, through the real program: cut short or overwritten
// with garbage while the program was not running. The sign-in of the file
// is lost once; the one made after it lasts through the next quit and
// start; the damaged file is kept aside, and the log says so once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace zelvane::cookie_file_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

enum class Damage { CutShort, Garbage };
struct Case {
  const char* name;
  Damage damage;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {{"CutShort", Damage::CutShort}, {"Garbage", Damage::Garbage}};

// The Tarsel page signs in (a cookie for a day) when it finds no sign-in.
constexpr const char* kPage = R"HTML(<script>
if (document.cookie.indexOf('signin=') < 0) document.cookie = 'signin=' + Date.now() + '; max-age=86400; path=/';
setInterval(function () { new Image().src = '/report/poll?' + Date.now(); }, 500);
</script>)HTML";

constexpr const char* kLogLine = "çerez dosyası bozuk";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string signin_of(const fake::Request& r) {
  const std::string cookies = r.header("Cookie").value_or("");
  const auto at = cookies.find("signin=");
  if (at == std::string::npos) return {};
  return cookies.substr(at, cookies.find(';', at) - at);
}

class CookieFile : public ::testing::TestWithParam<Case> {};

TEST_P(CookieFile, ADamagedOneIsKeptAsideOnceAndTheNextSignInLasts) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
  fake::FakeTarsel tarsel;
  auto& server = tarsel.server();
  server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  server.route("GET", "/activity", [](const fake::Request&) { return test::tarsel_page(kPage); });
  // The sign-in the page's polls carry from the n-th poll on, once they all
  // carry the same one.
  const auto signed_in_since = [&](std::size_t from) -> std::string {
    const auto polls = server.requests("GET", "/report/poll");
    if (polls.size() <= from) return {};
    return signin_of(polls.back());
  };
  const auto activity_loads = [&] { return server.requests("GET", "/activity").size(); };

  RealProgram p(tarsel, {.signed_in = true});
  const fs::path file = p.home() / "data" / "zelvane-tarsel" / "cookies" / "cookies.sqlite";
  std::string first;
  ASSERT_TRUE(test::eventually([&] { return !(first = signed_in_since(0)).empty(); }, 90s)) << p.diagnostics();
  // The program quits; then the file is damaged.
  p.app().signal(SIGTERM);
  ASSERT_TRUE(p.app().wait(30s)) << p.diagnostics();
  const std::string sound = core::read_file(file).value_or("");
  ASSERT_NE(sound.find("signin"), std::string::npos) << "the sign-in was never written to " << file;
  std::string damaged = sound;
  if (GetParam().damage == Damage::CutShort) {
    damaged.resize(sound.size() / 2);
  } else {
    for (std::size_t i = 0; i < damaged.size(); ++i) damaged[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  ASSERT_TRUE(core::write_atomic(file, damaged, false));

  // Started on the damaged file: its sign-in is lost, the page signs in again.
  std::size_t loads = activity_loads();
  p.restart();
  ASSERT_TRUE(test::eventually([&] { return activity_loads() > loads; }, 90s)) << p.diagnostics();
  std::size_t polls = server.requests("GET", "/report/poll").size();
  std::string second;
  ASSERT_TRUE(test::eventually([&] { return !(second = signed_in_since(polls)).empty(); }, 90s)) << p.diagnostics();
  EXPECT_EQ(core::read_file(file.parent_path() / "cookies.sqlite.damaged").value_or(""), damaged);

  // That sign-in lasts through a quit and a start, and the damage is not
  // told again.
  loads = activity_loads();
  p.restart();
  ASSERT_TRUE(test::eventually([&] { return activity_loads() > loads; }, 90s)) << p.diagnostics();
  EXPECT_EQ(signin_of(server.requests("GET", "/activity").back()), second)
      << "the sign-in made after the damage was lost\n" << p.diagnostics();
  polls = server.requests("GET", "/report/poll").size();
  ASSERT_TRUE(test::eventually([&] { return !signed_in_since(polls).empty(); }, 90s)) << p.diagnostics();
  EXPECT_EQ(signed_in_since(polls), second);
  const std::string log = core::read_file(p.data_dir() / "logs" / "desktop.log").value_or("");
  EXPECT_EQ(occurrences(log, kLogLine), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Paths, CookieFile, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace zelvane::cookie_file_paths
