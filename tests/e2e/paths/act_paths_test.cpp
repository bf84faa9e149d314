// What a user's click is worth, through the real program. A click the page
// did nothing with is not the user's asking for long: a page's timer that
// prints or downloads seconds later is treated as nobody's, while the same
// in the click's own handler gets its one effect. And window.print() that
// nobody clicked for is held: one print dialog for the page load, none more
// while the page goes on asking and answering, and a click still gets one.
//
// A key held down is one act, however long the display server repeats it:
// a page that turns every keydown into a hand-out or a download gets one as
// the user's and the rest at the pace of what nobody asked for, while keys
// typed one by one each stay the user's. A click on an attachment link is
// the user's in the window it opens, so quick clicks each give a file.
//
// GTK's print dialog opens here with its "Print to File" back-end only, so
// that no print server is looked for.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RealProgram;

// Longer than a click counts for, with room for a busy machine: the wait
// starts once the page has seen the click, which is after the press.
constexpr auto kPastAnAct = 8s;

fake::Response page(const std::string& body) { return test::tarsel_page(body); }

fake::Response attachment(const std::string& name) {
  fake::Response r;
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
  r.body = std::string(16 * 1024, 'x');
  return r;
}

// The page's pulse: a page command answered, then reported.
constexpr const char* kPulse = R"HTML(<script>
setInterval(function () {
  __SHELL__.core.invoke('get_settings', {}).then(function () { new Image().src = '/report/alive'; });
}, 300);
</script>)HTML";

class ActPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    ::setenv("GTK_PRINT_BACKENDS", "file", 1);
    auto& server = tarsel.server();
    server.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    server.route("GET", "/files/{name}", [](const fake::Request& r) { return attachment(r.params.at("name")); });
    server.route("GET", "/jmap/download/{name}", [](const fake::Request& r) { return attachment(r.params.at("name")); });
    // The page asks here whether to do its late effect.
    server.route("GET", "/go", [go = go_](const fake::Request&) {
      return go->load() ? fake::Response::json(200, "true") : fake::Response::empty(204);
    });
  }

  std::unique_ptr<RealProgram> start(std::string body, std::string bus_address = {}) {
    tarsel.server().route("GET", "/activity", [body](const fake::Request&) { return page(kPulse + body); });
    return std::make_unique<RealProgram>(tarsel, test::ProgramSetup{.bus_address = std::move(bus_address),
                                                                    .prepare = [this](const fs::path& home) {
                                           downloads = home / "Downloads";
                                           fs::create_directories(downloads);
                                           std::ofstream(home / "config" / "user-dirs.dirs")
                                               << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
                                         }});
  }

  std::size_t reports(const std::string& what) { return tarsel.server().requests("GET", "/report/" + what).size(); }
  bool pulses_on(std::size_t n) {
    const auto seen = reports("alive");
    return test::eventually([&] { return reports("alive") >= seen + n; }, 60s);
  }

  static std::vector<test::XWindow> print_dialogs(RealProgram& p) {
    std::vector<test::XWindow> out;
    for (const auto& w : test::visible_windows(p.display(), p.app().pid()))
      if (w.name == "Print") out.push_back(w);
    return out;
  }
  // Closes the print dialog on screen, as the user's Cancel would.
  static bool close_print_dialog(RealProgram& p) {
    const auto shown = print_dialogs(p);
    if (shown.size() != 1 || !test::request_close(p.display(), shown.front().id)) return false;
    return test::eventually([&] { return print_dialogs(p).empty(); }, 30s);
  }

  std::size_t saved(const std::string& prefix) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads, ec))
      n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  }
  static std::string log_of(RealProgram& p) {
    return core::read_file(p.data_dir() / "logs" / "desktop.log").value_or("");
  }

  fake::FakeTarsel tarsel;
  std::shared_ptr<std::atomic<bool>> go_ = std::make_shared<std::atomic<bool>>(false);
  fs::path downloads;
};

// An effect a page may have on the desktop once per load without a click,
// and then only for the user's act.
struct LateEffect {
  const char* name;
  const char* effect;  // the body of effect(tag)
  bool print;          // shows a print dialog; else saves a download named tag
};

const LateEffect kLateEffects[] = {
    {"Print", "window.print();", true},
    {"Download",
     "var f = document.createElement('iframe'); f.style.display = 'none';"
     " f.src = '/files/' + tag + '.bin'; document.body.appendChild(f);",
     false},
};

class StaleAct : public ActPaths, public ::testing::WithParamInterface<LateEffect> {};

// The page spends its own one effect at load. Then the user clicks where the
// page does nothing; well after, the page's timer asks for the effect: it is
// nobody's. The user clicks the page's button, whose handler asks for it:
// that one is the user's.
TEST_P(StaleAct, AClickThePageDidNothingWithIsNobodysSecondsLaterButItsOwnHandlerGetsItsEffect) {
  const LateEffect& e = GetParam();
  auto program = start(
      std::string("<div id=\"nothing\" style=\"position:fixed;left:0;top:0;right:0;bottom:0\"></div>"
                  "<button id=\"b\" style=\"position:fixed;left:0;top:0;width:200px;height:100px;z-index:1\">"
                  "do</button><script>\nfunction effect(tag) { ") +
      e.effect + R"HTML( }
nothing.onclick = function () { new Image().src = '/report/click'; };
b.onclick = function () { effect('clicked'); };
setTimeout(function () { effect('load'); }, 500);
var late = setInterval(function () {
  fetch('/go').then(function (r) {
    if (r.status !== 200) return;
    clearInterval(late);
    effect('late');
    new Image().src = '/report/late';
  });
}, 200);
</script>)HTML");
  RealProgram& p = *program;
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();

  // The page's own effect of this load.
  if (e.print) {
    ASSERT_TRUE(test::eventually([&] { return print_dialogs(p).size() == 1; }, 60s)) << p.diagnostics();
    ASSERT_TRUE(close_print_dialog(p)) << p.diagnostics();
  } else {
    ASSERT_TRUE(test::eventually([&] { return saved("load") == 1; }, 60s)) << p.diagnostics();
  }
  ASSERT_TRUE(pulses_on(2)) << p.diagnostics();

  ASSERT_TRUE(test::click(p.display(), main->id, 600, 400));
  ASSERT_TRUE(test::eventually([&] { return reports("click") >= 1; }, 30s)) << p.diagnostics();
  std::this_thread::sleep_for(kPastAnAct);
  go_->store(true);
  ASSERT_TRUE(test::eventually([&] { return reports("late") >= 1; }, 30s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  if (e.print) {
    EXPECT_TRUE(print_dialogs(p).empty()) << p.diagnostics();
    EXPECT_TRUE(test::eventually([&] {
      return log_of(p).find("istenmeden açılan bir yazdırma penceresi reddedildi") != std::string::npos;
    }, 30s)) << p.diagnostics();
  } else {
    EXPECT_TRUE(test::eventually([&] {
      return log_of(p).find("tıklanmadan başlayan bir indirme reddedildi") != std::string::npos;
    }, 30s)) << p.diagnostics();
    EXPECT_EQ(saved("late"), 0u) << p.diagnostics();
  }

  ASSERT_TRUE(test::click(p.display(), main->id, 50, 40));
  if (e.print) {
    EXPECT_TRUE(test::eventually([&] { return print_dialogs(p).size() == 1; }, 30s)) << p.diagnostics();
    ASSERT_TRUE(close_print_dialog(p)) << p.diagnostics();
  } else {
    EXPECT_TRUE(test::eventually([&] { return saved("clicked") == 1; }, 30s)) << p.diagnostics();
  }
  ASSERT_TRUE(pulses_on(3)) << p.diagnostics();
  EXPECT_EQ(saved("late"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, StaleAct, ::testing::ValuesIn(kLateEffects),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The page calls window.print() every 300 ms and nobody clicks: one dialog
// for the load, then none while the page keeps answering. The user's click
// brings one.
TEST_F(ActPaths, APagePrintingWithoutEndGetsOneDialogPerLoadAndAClickGetsOne) {
  auto program = start(R"HTML(<script>
setInterval(function () { window.print(); new Image().src = '/report/asked'; }, 300);
</script>)HTML");
  RealProgram& p = *program;
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(test::eventually([&] { return print_dialogs(p).size() == 1; }, 60s)) << p.diagnostics();
  ASSERT_TRUE(close_print_dialog(p)) << p.diagnostics();

  const auto asked = reports("asked");
  ASSERT_TRUE(test::eventually([&] { return reports("asked") >= asked + 20; }, 60s)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(10)) << p.diagnostics();
  EXPECT_TRUE(print_dialogs(p).empty()) << p.diagnostics();
  EXPECT_NE(log_of(p).find("istenmeden açılan bir yazdırma penceresi reddedildi"), std::string::npos);

  ASSERT_TRUE(test::click(p.display(), main->id, 600, 400));
  ASSERT_TRUE(test::eventually([&] { return print_dialogs(p).size() == 1; }, 30s)) << p.diagnostics();
  ASSERT_TRUE(close_print_dialog(p)) << p.diagnostics();
  ASSERT_TRUE(pulses_on(10)) << p.diagnostics();
  EXPECT_TRUE(print_dialogs(p).empty()) << p.diagnostics();
}

// What a page's keydown handler makes of each key press.
struct KeyEffect {
  const char* name;
  const char* effect;  // the body of effect(tag)
  bool hand_out;       // hands an address to the system browser; else saves a download named tag
};

const KeyEffect kKeyEffects[] = {
    {"HandOut", "window.open('https://held.example/' + tag);", true},
    {"Download",
     "var f = document.createElement('iframe'); f.style.display = 'none';"
     " f.src = '/files/' + tag + '.bin'; document.body.appendChild(f);",
     false},
};

class HeldKey : public ActPaths, public ::testing::WithParamInterface<KeyEffect> {};

// The page keeps a hidden field focused and acts on each keydown. One key
// held for seconds (dozens of repeats) gives one effect as the user's; the
// rest take the unasked pace. Then five keys typed one by one give five,
// and the downloads refused meanwhile were told to the user.
TEST_P(HeldKey, AHeldKeyIsOneActAndKeysTypedOneByOneEachCount) {
  const KeyEffect& e = GetParam();
  test::NotifyDaemon daemon;
  auto program = start(std::string(R"HTML(<input id="k" style="position:fixed;left:0;top:0;width:2px;height:2px;opacity:0">
<script>
function effect(tag) { )HTML") + e.effect + R"HTML( }
var n = 0;
function keep() { if (document.activeElement !== k) k.focus(); }
keep();
setInterval(keep, 100);
k.addEventListener('keydown', function () {
  n += 1;
  effect('held-' + n);
  new Image().src = '/report/key';
});
</script>)HTML", daemon.address());
  RealProgram& p = *program;
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  ASSERT_TRUE(pulses_on(2)) << p.diagnostics();
  auto effects = [&] { return e.hand_out ? p.opener().opened().size() : saved("held-"); };

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::hold_key(p.display(), main->id, "a", 5s)) << p.diagnostics();
  const auto held_s = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(pulses_on(5)) << p.diagnostics();
  const auto keys = reports("key");
  // The display server did repeat the key: else the hold proves nothing.
  ASSERT_GE(keys, 10u) << p.diagnostics();
  const auto after_hold = effects();
  EXPECT_GE(after_hold, 1u) << p.diagnostics();
  if (e.hand_out) {
    // The user's one, then a burst of eight and one a second of nobody's.
    EXPECT_LE(after_hold, 1u + 8u + static_cast<std::size_t>(held_s) + 1u) << keys << " keys in " << held_s << " s";
  } else {
    // The user's one and the page load's one unasked download.
    EXPECT_LE(after_hold, 2u) << keys << " keys";
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& n : daemon.sent())
        if (n.summary == test::label("download_refused")) return true;
      return false;
    }, 30s)) << p.diagnostics();
  }

  // One by one, as a person types: each key reaches the page before the next
  // is pressed (a new press takes the place of an act not yet used).
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(test::send_keys(p.display(), main->id, {std::string(1, static_cast<char>('b' + i))})) << p.diagnostics();
    ASSERT_TRUE(test::eventually([&] { return reports("key") >= keys + i + 1; }, 30s)) << p.diagnostics();
  }
  EXPECT_TRUE(test::eventually([&] { return effects() >= after_hold + 5; }, 30s))
      << after_hold << " then " << effects() << "\n" << p.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Paths, HeldKey, ::testing::ValuesIn(kKeyEffects),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Right after the start the user clicks six attachment links, 2.5 s apart,
// each waiting for the page to be back: each click opens a window for its
// resource, whose download is the click's, so six files arrive.
TEST_F(ActPaths, AttachmentLinksClickedInQuickSuccessionEachGiveTheirFile) {
  std::string links;
  for (int i = 1; i <= 6; ++i) {
    links += "<a href=\"/jmap/download/att-" + std::to_string(i) +
             ".bin\" style=\"position:fixed;left:0;width:300px;height:50px;display:block;top:" +
             std::to_string((i - 1) * 60) + "px\">file " + std::to_string(i) + "</a>";
  }
  auto program = start(links + "<script>new Image().src = '/report/ready';</script>");
  RealProgram& p = *program;
  const auto main = p.wait_window(test::kProductName);
  ASSERT_TRUE(main) << p.diagnostics();
  for (int i = 1; i <= 6; ++i) {
    // The window is sent back to its page after each click: the next click
    // waits for the page, then keeps a user's rhythm.
    ASSERT_TRUE(test::eventually([&] { return reports("ready") >= static_cast<std::size_t>(i); }, 60s))
        << i << "\n" << p.diagnostics();
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::click(p.display(), main->id, 150, 25 + (i - 1) * 60)) << i << "\n" << p.diagnostics();
    ASSERT_TRUE(test::eventually([&] { return saved("att-" + std::to_string(i)) == 1; }, 60s))
        << i << "\n" << p.diagnostics();
    std::this_thread::sleep_until(clicked + 2500ms);
  }
  EXPECT_EQ(saved("att-"), 6u) << p.diagnostics();
  EXPECT_EQ(log_of(p).find("tıklanmadan başlayan bir indirme reddedildi"), std::string::npos) << p.diagnostics();
}

}  // namespace
}  // namespace zelvane
