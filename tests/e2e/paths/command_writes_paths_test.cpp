// A Tarsel page calls every command that writes a file of the program's in a
// loop with the value it set already: nothing is written again (no file gets
// a new inode or a new modification time, no new file appears). A changed
// value is written as before.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "core/digest.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

// Two 16 x 16 PNG logos, red and blue.
constexpr const char* kRedLogo =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGM4ISdHEmIY1TCqYfhqAADkYgQQ60fIxgAAAABJRU5ErkJggg==";
constexpr const char* kBlueLogo =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGOQkztBEmIY1TCqYfhqAACQUwQQlgUyiQAAAABJRU5ErkJggg==";

// The page: each phase calls every writing command with its value (A in
// phases 1 and 2, B in phase 3), waiting for each answer, then reports. In
// phase 2 each call is made 20 times. set_badge goes 1, 0 in every round, so
// the tray icon comes and goes with its unread dot.
constexpr const char* kWritesPage = R"JS(
function calls(v) {
  return [
    ['set_brand', {name: v.org, custom: true, icon: 'data:image/png;base64,' + v.icon}],
    ['set_desktop_prefs', {prefs: {autostart: v.on, sync_up_kbps: v.kbps}}],
    ['set_office_folder', {folderId: v.folder, folderName: 'Docs ' + v.folder}],
    ['sync_pause_all', {paused: v.on}],
    ['link_session', {token: TOKEN, userId: 'u-1', orgName: v.org}],
    ['set_badge', {count: 1}],
    ['set_badge', {count: 0}],
  ];
}
var A = {org: 'Acme', icon: RED, on: true, kbps: 300, folder: 'abc-123'};
var B = {org: 'Beta', icon: BLUE, on: false, kbps: 400, folder: 'def-456'};
function run(list, i, rounds, done) {
  if (rounds === 0) return done('');
  if (i === list.length) return run(list, 0, rounds - 1, done);
  __SHELL__.core.invoke(list[i][0], list[i][1]).then(function () { run(list, i + 1, rounds, done); },
      function (e) { done(list[i][0] + ': ' + String(e)); });
}
function phase(n, v, rounds) {
  run(calls(v), 0, rounds, function (err) {
    new Image().src = '/report/phase?n=' + n + '&err=' + encodeURIComponent(err);
    if (n === 3) return;
    var wait = setInterval(function () {
      fetch('/phase').then(function (r) { return r.text(); }).then(function (t) {
        if (t !== String(n + 1)) return;
        clearInterval(wait);
        phase(n + 1, n === 1 ? A : B, n === 1 ? 20 : 1);
      }).catch(function () {});
    }, 200);
  });
}
phase(1, A, 1);
)JS";

// What tells one write of a path from another: write_atomic gives the file a
// new inode, and any write a new change time.
using Stamp = std::tuple<ino_t, long long, long long>;

std::map<std::string, Stamp> stamps(const std::map<std::string, fs::path>& files, const fs::path& tray_dir) {
  std::map<std::string, Stamp> out;
  const auto add = [&](const std::string& name, const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return;
    out[name] = Stamp{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  };
  for (const auto& [name, path] : files) add(name, path);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tray_dir, ec)) add("tray/" + e.path().filename().string(), e.path());
  return out;
}

std::string stamp_names(const std::map<std::string, Stamp>& s) {
  std::string out;
  for (const auto& [name, stamp] : s) out += name + " ";
  return out;
}

TEST(CommandWritesPaths, TheSameValueAgainWritesNothingAndAChangedOneIsWritten) {
  fake::FakeTarsel tarsel;
  std::atomic<int> phase{1};
  auto& server = tarsel.server();
  server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
  server.route("GET", "/phase", [&](const fake::Request&) {
    auto r = fake::Response::empty(200);
    r.body = std::to_string(phase.load());
    return fake::with_no_store(r);
  });
  server.route("GET", "/activity", [](const fake::Request&) {
    const std::string consts = std::string("var TOKEN = '") + test::kUserToken + "', RED = '" + kRedLogo +
                               "', BLUE = '" + kBlueLogo + "';\n";
    return fake::with_no_store(fake::Response::html(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel</title></head><body><script>" + consts +
        kWritesPage + "</script></body></html>"));
  });

  RealProgram p(tarsel, {.signed_in = true});
  const auto reported = [&](int n) {
    std::string err = "none";
    const bool seen = test::eventually([&] {
      for (const auto& r : server.requests("GET", "/report/phase"))
        if (r.query_param("n") == std::to_string(n)) err = r.query_param("err").value_or("");
      return err != "none";
    }, 120s);
    return seen ? err : std::string("phase ") + std::to_string(n) + " never reported";
  };

  const std::string key = core::sha256_hex(p.server());
  const fs::path brand = p.data_dir() / "brand";
  const std::map<std::string, fs::path> files = {
      {"settings", p.config_dir() / "settings.json"},
      {"settings backup", p.config_dir() / "settings.json.bak"},
      {"brand record", brand / (key + ".json")},
      {"brand logo", brand / (key + ".png")},
      {"autostart entry", p.autostart_entry()},
      {"token file", p.config_dir() / ("token-" + key + ".secret")},
  };
  const fs::path tray_dir = p.config_dir().parent_path().parent_path() / "run" / "tray";

  ASSERT_EQ(reported(1), "") << p.diagnostics();
  const auto first = stamps(files, tray_dir);
  for (const char* name : {"settings", "brand record", "brand logo", "autostart entry"})
    ASSERT_TRUE(first.contains(name)) << name << " not written; written: " << stamp_names(first) << "\n" << p.diagnostics();

  // Twenty times each, the same values: nothing is written.
  phase = 2;
  ASSERT_EQ(reported(2), "") << p.diagnostics();
  const auto again = stamps(files, tray_dir);
  EXPECT_EQ(stamp_names(again), stamp_names(first));
  for (const auto& [name, stamp] : first) {
    ASSERT_TRUE(again.contains(name)) << name << " went away";
    EXPECT_EQ(again.at(name), stamp) << name << " was written again";
  }

  // Changed values are written.
  phase = 3;
  ASSERT_EQ(reported(3), "") << p.diagnostics();
  const auto changed = stamps(files, tray_dir);
  for (const char* name : {"settings", "settings backup", "brand record", "brand logo"}) {
    ASSERT_TRUE(changed.contains(name)) << name;
    EXPECT_NE(changed.at(name), first.at(name)) << name << " kept its old content";
  }
  EXPECT_FALSE(changed.contains("autostart entry")) << "start at login was turned off";
}

}  // namespace
}  // namespace zelvane
