// Tarsel windows under Xvfb: real WebKitGTK views on the fake Tarsel, the
// navigation, new-window, download and window-event handlers wired as the
// program wires them, a recording stand-in for the desktop's URL opener.

#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_tarsel/fake_tarsel.hpp"
#include "manifest/page_api.hpp"
#include "webshell/bridge.hpp"
#include "shell/dispatcher.hpp"
#include "windows/call_window.hpp"
#include "windows/links.hpp"
#include "windows/memory_saver.hpp"
#include "windows/navigation.hpp"
#include "runtime/runtime.hpp"
#include "webshell/shell.hpp"
#include "shell/state.hpp"
#include "runtime/ui.hpp"
#include "windows/window_events.hpp"
#include "shell/accounts.hpp"
#include "windows/windows.hpp"
#include "core/sleeper.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "support/fake_subsystems.hpp"
#include "windows/windows_subsystem.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::windows {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The page keeps its evidence in globals that tests read back through eval_json. `hidden` and
// `navs` start afresh on a reload, so a surviving count also shows that the page was not loaded
// again. `listening` turns true only once the subscription has been answered; an event sent before
// that could be missed.
constexpr const char* kTarselPage = R"HTML(<!doctype html><html><body>
<a id="foreign" href="https://foreign.example/path">foreign</a>
<script>
window.hidden = 0;
window.navs = [];
window.__zelvaneNavigate = function (r) { navs.push(r); };
window.listening = false;
if (window.__SHELL__) __SHELL__.event.listen('zelvane://hidden', function () { hidden++; }).then(function () { listening = true; });
</script></body></html>)HTML";

// Runs GTK's main loop on the test's own thread, since nothing else turns it here. Ready events
// are drained before each look at `pred`. A predicate may pump as well, as those calling eval_json
// do, so a wait can run past `limit` by the length of that inner wait.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

// Always uses the whole time, which suits checks that something does not happen: a late navigation
// or an extra window gets its chance to appear before the test looks.
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Virtual time for the memory saver: each sleep is a timer that never expires
// on its own and is cancelled once advance() passes its deadline.
class ManualSleeper final : public core::Sleeper {
 public:
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      // The deadline is worked out and stored under one lock, so advance() cannot move the clock
      // between the two. The block ends before the co_await: a mutex must not stay held while the
      // coroutine is suspended.
      std::lock_guard lock(mu_);
      sleeps_.push_back({now_ + d, timer});
    }
    boost::system::error_code ec;
    // Cancelling the timer completes the wait with an error. redirect_error puts that in `ec`
    // instead of throwing, so the sleeper's caller sees an ordinary return, as if the time had
    // passed.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    // Waking and forgetting go together: the predicate posts the cancel and has the entry erased,
    // so waiting() drops at once, before the coroutine has resumed. A deadline equal to the clock
    // counts as passed: a 300 s sleep begun at 0 stays at 299 and wakes at 300.
    std::erase_if(sleeps_, [&](const Sleep& s) {
      if (s.deadline > now_) return false;
      // A timer is only touched on its own executor.
      boost::asio::post(s.timer->get_executor(), [t = s.timer] { t->cancel(); });
      return true;
    });
  }
  // Counts the sleeps whose deadline has not been reached. hide_main() watches it to learn that a
  // new wait has really begun.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  struct Sleep {
    std::chrono::nanoseconds deadline;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mu_;
  // Moves only through advance() and is not set back between tests, so deadlines are relative to
  // whatever the clock shows when a sleep starts.
  std::chrono::nanoseconds now_{0};
  std::vector<Sleep> sleeps_;
};

struct Notice {
  std::string tag, title, body;
};

class WindowsTest : public ::testing::Test {
 protected:
  // Shared by all tests of a suite, because the shell, the fake server and the runtime are built
  // once in SetUpTestSuite. What a test changes in `state` or hooks into `subsystems` stays for
  // the next one unless it is put back.
  inline static test::TempDir* home = nullptr;
  inline static fake::FakeTarsel* tarsel = nullptr;
  inline static runtime::Runtime* runtime = nullptr;
  inline static webshell::Shell* shell = nullptr;
  inline static shell::State* state = nullptr;
  inline static test::FakeSubsystems* subsystems = nullptr;
  inline static WindowsSubsystem* windows = nullptr;
  inline static std::vector<std::string> opened;
  inline static std::vector<Notice> notices;

  static std::filesystem::path downloads() { return home->path() / "Downloads"; }

  // The order follows the dependencies: environment, GTK, the fake server, the runtime, the state
  // that needs the server's address, then the shell whose callbacks use the state. googletest runs
  // this again for MemorySaverTest, which inherits it, so that suite gets its own set.
  static void SetUpTestSuite() {
    home = new test::TempDir();
    // The desktop names the download folder before GLib first looks.
    std::filesystem::create_directories(downloads());
    std::filesystem::create_directories(home->path() / "config");
    std::ofstream(home->path() / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\n";
    // GLib looks for user-dirs.dirs in this directory and remembers what it found, so the variable
    // must be set before GTK or WebKit ask. Changing the environment is also best done before
    // other threads exist that may read it.
    setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    runtime::ui::init();

    tarsel = new fake::FakeTarsel();
    tarsel->server().route("GET", "/page", [](const fake::Request&) { return fake::Response::html(kTarselPage); });
    tarsel->server().route("GET", "/jmap/download/{id}", [](const fake::Request&) {
      fake::Response r;
      // The attachment disposition makes WebKit download the answer instead of showing it, and its
      // file name is the one the download test makes clash with an existing file.
      r.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment; filename=\"report.txt\""}};
      r.body = "report body";
      return r;
    });

    auto rt = runtime::Runtime::start({.workers = 2, .blocking = 2});
    ASSERT_TRUE(rt.has_value());
    // Ownership leaves the smart pointer for the static raw one; TearDownTestSuite deletes it. The
    // shell is handed over in the same way below.
    runtime = rt->release();

    shell::State::Init init;
    init.settings.server = tarsel->base_url();
    init.lang = core::Lang::En;
    state = new shell::State(std::move(init));
    state->runtime = runtime;
    subsystems = new test::FakeSubsystems;
    windows = new WindowsSubsystem(*state);
    subsystems->on_notify_system = [](const std::string& tag, const std::string& title, const std::string& body) {
      notices.push_back({tag, title, body});
    };
    subsystems->connect(*state, {.windows = windows});
    // Records the address and reports success, so a test can see what would have gone to the
    // desktop's browser without one being started.
    set_url_opener([](const std::string& url) {
      opened.push_back(url);
      return core::Status{};
    });

    webshell::Shell::Config config;
    std::map<std::string, webshell::SchemeResponse> assets = {
        {"/index.html", {"<!doctype html><title>connect</title>", "text/html"}},
        {"/splash.html", {"<!doctype html><title>start</title>", "text/html"}},
        {"/call.html", {"<!doctype html><title>call</title>", "text/html"}},
        {"/reply.html", {"<!doctype html><title>reply</title>", "text/html"}},
    };
    config.assets = [assets](std::string_view path) -> std::optional<webshell::SchemeResponse> {
      // Assets are looked up without their query: "/call.html?x=1" is cut at the '?' to
      // "/call.html". With no '?', find gives npos and substr keeps the whole path.
      auto it = assets.find(std::string(path.substr(0, path.find('?'))));
      if (it == assets.end()) return std::nullopt;
      return it->second;
    };
    config.page_api_script = std::string(manifest::page_api_script());
    config.check = [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    // As the program's dispatcher for the page API's own subscriptions; no
    // command is known here.
    config.dispatcher = [](const webshell::PageCall& call, webshell::Responder reply) {
      if (call.command != webshell::kListenCommand && call.command != shell::kUnlistenCommand) return false;
      // The answer lets the page's listen() promise resolve. Without it `listening` would stay
      // false and open_main_on_page() would wait out its limit.
      reply.resolve("null");
      return true;
    };
    config.on_window_event = [](webshell::Window& w, webshell::WindowEvent e) { return on_window_event(*state, w, e); };
    config.spend = [](webshell::Spend what, bool by_user) { return state->windows().spend(what, by_user); };
    config.extensions_dir = ZT_WEB_EXTENSIONS_DIR;
    auto created = webshell::Shell::create(std::move(config));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    shell = created->release();
    // Set last, as the shell's callbacks need the state and the state needs the shell; this closes
    // the circle before a test opens a window.
    state->shell = shell;
  }

  // Runs the set-up backwards where it matters: the runtime stops first, so its tasks no longer
  // run when the shell and state go, and the shell goes before the state its callbacks
  // dereference. The runtime is null if set-up ended early; delete accepts null by itself.
  static void TearDownTestSuite() {
    set_url_opener({});
    set_memory_saver_sleeper(nullptr);
    if (runtime) runtime->stop();
    delete shell;
    delete state;
    delete runtime;
    delete tarsel;
    delete home;
  }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite leaves only that function. The shell is assigned near its
    // end, so a null here means the set-up did not get through.
    ASSERT_NE(shell, nullptr);
    opened.clear();
    notices.clear();
  }

  void TearDown() override {
    for (const auto& label : shell->labels()) {
      // close() really ends a window, unlike gtk_window_close(), which for the main window only
      // hides it. The label is looked up again because an earlier close in this loop may have
      // taken the window away.
      if (webshell::Window* w = shell->find(label)) w->close();
    }
    pump_until([] { return shell->labels().empty(); }, 5s);
  }

  static std::string page_url() { return tarsel->base_url() + "/page"; }

  // The main window on the Tarsel stand-in page, loaded.
  static webshell::Window* open_main_on_page() {
    // EXPECT is used with an explicit return because ASSERT needs a function returning void. After
    // a timed-out load the window may still be returned, but the failure is already recorded.
    auto built = build_main_window(*state, kMainLabel, page_url());
    EXPECT_TRUE(built) << built.error().text();
    if (!built) return nullptr;
    EXPECT_TRUE(pump_until([] {
      webshell::Window* w = shell->find(kMainLabel);
      // Cheap checks come first: the script is evaluated only once the address matches and loading
      // has ended, since each evaluation pumps the main loop itself.
      return w && w->url() == page_url() && !webkit_web_view_is_loading(w->web_view()) &&
             eval_json("window.listening") == true;
    }));
    // Looked up by label again instead of keeping an earlier pointer, because the main loop has
    // run in between.
    return shell->find(kMainLabel);
  }

  // Makes the shell's asynchronous eval look synchronous by pumping until the callback fills
  // `out`. A timeout or script error gives a null value and unreadable JSON a discarded one, not
  // an exception; neither equals the numbers, booleans or arrays the tests compare with, so
  // polling predicates simply try again.
  static json eval_json(const std::string& script) {
    std::optional<core::Result<std::string>> out;
    shell->eval(kMainLabel, script, [&](core::Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); }, 10s) || !*out) return json();
    return json::parse(**out, nullptr, false);
  }
};

TEST_F(WindowsTest, ForeignLinkGoesToTheBrowserAndTheWindowStays) {
  webshell::Window* main = open_main_on_page();
  ASSERT_NE(main, nullptr);
  // The trailing 1 gives the script a plain value as its result, whatever click() itself returns.
  eval_json("document.getElementById('foreign').click(); 1");
  ASSERT_TRUE(pump_until([] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"https://foreign.example/path"});
  // The opener is called before this point; the extra time would let a navigation that also went
  // ahead in the window show itself.
  pump_for(300ms);
  EXPECT_EQ(shell->find(kMainLabel)->url(), page_url());
  EXPECT_EQ(eval_json("navs.length"), 0);  // the page is still the one loaded
}

TEST_F(WindowsTest, WindowOpenForAResourceOpensAnExtraWindowAndTheDownloadLandsUnderACleanName) {
  webshell::Window* main = open_main_on_page();
  ASSERT_NE(main, nullptr);
  // Takes the name the server will suggest, so the download must choose "report (1).txt"; the
  // content differs so that an overwrite would be noticed below.
  std::ofstream(downloads() / "report.txt") << "older";
  // WebKit normally blocks window.open without a user's click, and a call made through eval has
  // none.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(main->web_view()),
                                                                TRUE);
  // The extra window's label comes from this counter: if it reads 4 now, the window is expected as
  // "w5". It must be read before window.open runs.
  const std::uint32_t before = state->window_seq.load();
  eval_json("window.open('/jmap/download/f-1'); 1");
  const std::string label = "w" + std::to_string(before + 1);
  ASSERT_TRUE(pump_until([&] { return shell->find(label) != nullptr; }));
  EXPECT_TRUE(state->extra_windows.get().contains(label));
  EXPECT_EQ(shell->find(kMainLabel)->url(), page_url());

  // The notice marks the end of the download, so the file is read only after it has arrived.
  ASSERT_TRUE(pump_until([] { return !notices.empty(); }));
  EXPECT_EQ(notices[0].tag, "download");
  EXPECT_EQ(notices[0].title, "Downloaded");
  EXPECT_EQ(notices[0].body, "report (1).txt");
  std::ifstream in(downloads() / "report (1).txt");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "report body");
  std::ifstream old(downloads() / "report.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), {}), "older");

  shell->find(label)->close();
  pump_for(50ms);
  EXPECT_FALSE(state->extra_windows.get().contains(label));
}

TEST_F(WindowsTest, CloseHidesToTheTrayWithTheNoticeOncePerRun) {
  webshell::Window* main = open_main_on_page();
  ASSERT_NE(main, nullptr);
  for (int round = 1; round <= 2; ++round) {
    // Asks for a close as the window's own close button does, which goes through the program's
    // window-event handler. The page's counter must then read 1 in the first round and 2 in the
    // second; a reload in between would have set it back to 0.
    gtk_window_close(shell->find(kMainLabel)->gtk_window());
    ASSERT_TRUE(pump_until([&] { return eval_json("hidden") == round; })) << round;
    webshell::Window* w = shell->find(kMainLabel);
    ASSERT_NE(w, nullptr) << "closing only hides";
    EXPECT_FALSE(w->is_visible());
    show_main_window(*state);
    EXPECT_TRUE(shell->find(kMainLabel)->is_visible());
  }
  // Two closes, one notice: the second round must not add another.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].tag, "hint");
  EXPECT_EQ(notices[0].title, core::translate(core::Lang::En, "still_running"));
}

TEST_F(WindowsTest, DestroyingTheControlledWindowEndsRemoteControl) {
  std::vector<std::string> stops;
  // Names "w7" as the controlled window before either window exists. Closing "w8" first shows that
  // the label is compared, not that any closed window ends control.
  subsystems->on_active_control_window = [] { return std::optional<std::string>("w7"); };
  subsystems->on_stop_control = [&stops](const std::string& reason) { stops.push_back(reason); };
  auto other = shell->create_window({.label = "w8", .url = "app://localhost/index.html"});
  auto controlled = shell->create_window({.label = "w7", .url = "app://localhost/index.html"});
  ASSERT_TRUE(other && controlled);
  (*other)->close();
  EXPECT_TRUE(pump_until([] { return shell->find("w8") == nullptr; }));
  EXPECT_TRUE(stops.empty());
  (*controlled)->close();
  EXPECT_TRUE(pump_until([&] { return !stops.empty(); }));
  EXPECT_EQ(stops, std::vector<std::string>{"navigation"});
  // The hooks live in the shared subsystems, and the second one holds a reference to this test's
  // local `stops`, so it must not outlast the test.
  subsystems->on_active_control_window = nullptr;
  subsystems->on_stop_control = nullptr;
}

// Starts each test with everything that lets a hidden page be unloaded: the setting on, a session,
// a live connection and no calls. A test then changes only the condition it is about.
class MemorySaverTest : public WindowsTest {
 protected:
  // Outlives the test: pending timers belong to the runtime until it stops.
  inline static ManualSleeper& sleeper = *new ManualSleeper();
  std::shared_ptr<int> session_token = std::make_shared<int>(0);

  void SetUp() override {
    WindowsTest::SetUp();
    set_memory_saver_sleeper(&sleeper);
    {
      std::lock_guard lock(state->settings.mutex());
      state->settings.record().memory_saver = true;
    }
    // Any running session will do: the memory saver only asks whether there is one.
    state->session.set(std::shared_ptr<shell::SessionHandle>(session_token, reinterpret_cast<shell::SessionHandle*>(&sleeper)));
    state->conn_state.set(shell::DesktopState::Connected);
    state->calls.set({});
  }
  void TearDown() override {
    state->session.set(nullptr);
    WindowsTest::TearDown();
  }

  // Waits until the saver's sleep is registered. Advancing the clock earlier would make the
  // deadline count from the later time, and a test's sums would no longer hold.
  void hide_main() {
    const auto waiting = sleeper.waiting();
    gtk_window_close(shell->find(kMainLabel)->gtk_window());
    ASSERT_TRUE(pump_until([&] { return sleeper.waiting() == waiting + 1; }));
  }
  // Lets the clock pass and the woken timers reach the main thread.
  void pass(std::chrono::seconds d) {
    // The clock jumps at once, but the wake-up still travels through the runtime to the main
    // thread in real time, hence the pumping.
    sleeper.advance(d);
    pump_for(300ms);
  }
};

TEST_F(MemorySaverTest, UnloadsTheHiddenPageAfterFiveMinutes) {
  ASSERT_NE(open_main_on_page(), nullptr);
  state->ui_ready = true;
  hide_main();
  // One second short of the five minutes the page must still be there; the next second brings the
  // clock exactly to the deadline.
  pass(299s);
  EXPECT_NE(shell->find(kMainLabel), nullptr);
  pass(1s);
  EXPECT_TRUE(pump_until([] { return shell->find(kMainLabel) == nullptr; }, 5s));
  EXPECT_FALSE(state->ui_ready);

  show_main_window(*state);  // built again on the start page
  webshell::Window* main = shell->find(kMainLabel);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(pump_until([&] { return main->url() == shell::kStartPageUrl; }));
}

TEST_F(MemorySaverTest, KeepsThePageDuringACallAndWhenShownAgainSince) {
  ASSERT_NE(open_main_on_page(), nullptr);
  // The timer runs out while this call is listed, so the page must stay. Clearing the list
  // afterwards does not unload it by itself; the next hide starts a new wait.
  state->calls.set({"c-1"});
  hide_main();
  pass(300s);
  EXPECT_NE(shell->find(kMainLabel), nullptr) << "a call is in progress";
  state->calls.set({});

  // Hidden, shown, hidden again: the first timer must not cut the second wait short.
  hide_main();
  // Counted from this hide: shown at 100 s, hidden again at 250 s, so the two deadlines are 300 s
  // and 550 s.
  pass(100s);
  show_main_window(*state);
  pass(150s);
  hide_main();
  // Reaches 300 s, where the first timer wakes although the page has been hidden again for only 50
  // s.
  pass(50s);
  EXPECT_NE(shell->find(kMainLabel), nullptr);
  // Reaches 550 s, the full five minutes after the second hide, and now the page goes.
  pass(250s);
  EXPECT_TRUE(pump_until([] { return shell->find(kMainLabel) == nullptr; }, 5s));
}

TEST_F(WindowsTest, DeepLinkReachesTheReadyPageThroughZelvaneNavigate) {
  ASSERT_NE(open_main_on_page(), nullptr);
  state->ui_ready = true;
  handle_deep_link(*state, "zelvanetarsel://CHAT/c-42", true);
  // The upper-case CHAT of the link arrives as the lower-case route, with the id moved into the
  // query.
  EXPECT_TRUE(pump_until([] { return eval_json("navs") == json::array({"/chat?c=c-42"}); }));
  handle_deep_link(*state, "zelvanetarsel://chat/a/b", true);  // refused
  handle_deep_link(*state, "mailto:ada@example.com?subject=a%20b", true);
  // Exactly two entries also prove that the link refused before this one added nothing.
  EXPECT_TRUE(pump_until([] { return eval_json("navs.length") == 2; }));
  // The mail link's values are decoded and encoded again for a query: '@' becomes %40, and the %20
  // in the subject becomes a plus sign.
  EXPECT_EQ(eval_json("navs[1]"), "/mail?compose=1&to=ada%40example.com&subject=a+b");

  // Not ready: the full address is loaded instead.
  state->ui_ready = false;
  handle_deep_link(*state, "zelvanetarsel://planner", true);
  EXPECT_TRUE(pump_until([] { return shell->find(kMainLabel)->url() == tarsel->base_url() + "/planner"; }));
}

// A page that shows and closes call windows in a loop gets a few at once,
// then one a second; the others are refused.
TEST_F(WindowsTest, APageShowingCallWindowsInALoopIsPaced) {
  auto info = core::json::read<CallInfo>(R"({"callId":"x","caller":"Ada","video":false,"waiting":false,"labels":{"incoming":"Incoming call"}})");
  ASSERT_TRUE(info);
  const auto started = std::chrono::steady_clock::now();
  std::size_t shown = 0;
  for (int i = 0; i < 20; ++i) {
    CallInfo call = *info;
    call.call_id = "loop-" + std::to_string(i);
    if (auto st = show_call_window(*state, call); !st) {
      EXPECT_EQ(st.error().text(), "too-many-windows");
      continue;
    }
    ++shown;
    // Each window is closed and gone before the next is asked for, so the limit on open windows
    // does not come into play and only the pace can refuse.
    close_call_window_by_id(*state, call.call_id);
    ASSERT_TRUE(pump_until([] { return shell->labels().empty(); }, 10s));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(shown, 1u);
  // The burst, one window for each second, and one more because the duration is cut to whole
  // seconds: 2.7 s counts as 2, so the bound is kMaxCallWindows + 3.
  EXPECT_LE(shown, kMaxCallWindows + static_cast<std::size_t>(seconds) + 1u) << seconds << " s";
}

TEST_F(WindowsTest, CallWindowOpensOnceAndAnAnswerReachesTheMainWindow) {
  auto info = core::json::read<CallInfo>(
      R"({"callId":"c-7","caller":"Ada","video":false,"waiting":false,"labels":{"incoming":"Incoming call"}})");
  ASSERT_TRUE(info);
  ASSERT_TRUE(show_call_window(*state, *info));
  // A changed label makes the second show recognisable: the title checked below is still the first
  // one, so the existing window was kept and not rebuilt.
  info->labels["incoming"] = "Other";
  ASSERT_TRUE(show_call_window(*state, *info));
  webshell::Window* call = shell->find("call-c-7");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->title(), "Incoming call — Ada");
  EXPECT_EQ(shell->labels().size(), 1u);
  CallInfo bad = *info;
  // An underscore is enough for the id to be refused, and no window is made for it.
  bad.call_id = "c_7";
  EXPECT_EQ(show_call_window(*state, bad).error().text(), "invalid call");

  std::optional<core::Status> answer;
  call_action(*state, "c-7", "hold", [&](core::Status s) { answer = s; });
  // Checked without pumping: an unknown action is refused before call_action returns, while the
  // valid answer below has to be waited for.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().text(), "invalid");

  // No ready Tarsel page: the answer opens the main window at the call route.
  answer.reset();
  call_action(*state, "c-7", "answer", [&](core::Status s) { answer = s; });
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(state->calls.get().contains("c-7"));
  EXPECT_EQ(shell->find("call-c-7"), nullptr);
  webshell::Window* main = shell->find(kMainLabel);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(pump_until([&] { return main->url() == tarsel->base_url() + "/?call=c-7&action=answer"; }));
  // The answered call was added to the shared state; it is taken out for the tests that follow.
  state->calls.set({});
}

TEST_F(WindowsTest, ARingFloodBuildsFewCallWindowsOnePerTurnAndDropsEndedCalls) {
  auto ring = [](const std::string& id) {
    CallInfo info;
    info.call_id = id;
    info.caller = "Caller " + id;
    info.labels = {{"incoming", "Incoming call"}};
    return info;
  };
  // Sorted, so the comparisons below do not depend on the order in which the shell lists its
  // windows.
  auto call_labels = [] {
    std::vector<std::string> out;
    for (const auto& l : shell->labels())
      if (l.starts_with("call-")) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  // As the live connection's task rings: forty distinct calls, the first of
  // which ends before its window could be built. The ringing thread never
  // waits on the main thread, which is not running meanwhile.
  auto rang = std::async(std::launch::async, [&] {
    for (int i = 0; i < 40; ++i) (void)open_call_window(*state, ring("flood-" + std::to_string(i)));
    close_call_window_by_id(*state, "flood-0");
  });
  // Waits without pumping on purpose: if ringing needed the main thread, the task could not finish
  // and this would time out.
  ASSERT_EQ(rang.wait_for(10s), std::future_status::ready);

  // One main-loop iteration at a time: never more than one window per turn.
  std::size_t before = 0;
  std::size_t biggest_step = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Stops once two windows stand and none is waiting to be built; the time limit ends the loop if
  // that never happens.
  while (std::chrono::steady_clock::now() < end && (call_labels().size() < 2 || waiting_call_windows() > 0)) {
    g_main_context_iteration(nullptr, FALSE);
    const auto now = call_labels().size();
    // Subtracting the smaller of the two keeps the unsigned difference from wrapping when a window
    // goes: from 1 to 2 gives 1, from 2 to 1 gives 0.
    biggest_step = std::max(biggest_step, now - std::min(now, before));
    before = now;
  }
  pump_for(300ms);
  EXPECT_EQ(biggest_step, 1u);
  // Three admitted, one of them ended: the rest rang beyond the bound.
  EXPECT_EQ(call_labels(), (std::vector<std::string>{"call-flood-1", "call-flood-2"}));

  // A repeated ring only raises its window; a new one fills the bound, and
  // one more finds it full.
  auto more = std::async(std::launch::async, [&] {
    // With two windows open, "flood-1" is a repeat, "late-1" becomes the third and "late-2" finds
    // no room.
    for (const char* id : {"flood-1", "late-1", "late-2"}) (void)open_call_window(*state, ring(id));
  });
  ASSERT_EQ(more.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pump_until([&] { return call_labels().size() == 3 && waiting_call_windows() == 0; }));
  pump_for(300ms);
  EXPECT_EQ(call_labels(), (std::vector<std::string>{"call-flood-1", "call-flood-2", "call-late-1"}));

  // Closed ones make room again.
  close_call_window_by_id(*state, "flood-1");
  ASSERT_TRUE(pump_until([&] { return call_labels().size() == 2; }));
  // One of three windows has closed, so this ring brings the count from two back to three.
  auto again = std::async(std::launch::async, [&] { (void)open_call_window(*state, ring("late-3")); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pump_until([&] { return call_labels().size() == 3; })) << call_labels().size();
  EXPECT_NE(shell->find("call-late-3"), nullptr);
}

TEST_F(WindowsTest, ShortcutTogglesTheMainWindow) {
  webshell::Window* main = open_main_on_page();
  ASSERT_NE(main, nullptr);
  main->hide();
  on_shortcut(*state, kMainWindowShortcut, false);  // a release does nothing
  EXPECT_FALSE(main->is_visible());
  on_shortcut(*state, kMainWindowShortcut, true);
  EXPECT_TRUE(main->is_visible());
  // Showing a window does not give it focus at once; the test waits for that so the next press
  // meets a window that is both visible and active, which is the case expected to hide it.
  ASSERT_TRUE(pump_until([&] { return main->is_active(); }, 10s)) << "the window manager gave no focus";
  on_shortcut(*state, kMainWindowShortcut, true);
  EXPECT_FALSE(main->is_visible());
  EXPECT_TRUE(notices.empty());  // this hide is silent
}

}  // namespace
}  // namespace zelvane::windows
