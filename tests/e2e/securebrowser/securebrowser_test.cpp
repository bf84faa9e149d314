// Secure-browser windows under Xvfb: real WebKitGTK views, the fake Tarsel's
// page check, the local relay and the fake gateway.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "fake_tarsel/fake_gateway.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/ui.hpp"
#include "securebrowser/relay/relay.hpp"
#include "securebrowser/secure_browser.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"
#include "webshell/shell.hpp"

namespace zelvane::securebrowser {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using webshell::Shell;
using shell::State;
using webshell::Window;

constexpr const char* kToken = "tok-0123456789abcdefghij";

constexpr const char* kSitePage = R"HTML(<!doctype html><html><head><title>site</title></head><body>
<p id="text">selectable words</p><input id="field" value="typed"><input id="file" type="file">
<a id="newwin" href="/second" target="_blank">second</a></body></html>)HTML";

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class MemoryTokens final : public net::TokenStore {
 public:
  std::optional<std::string> get_token(std::string_view) override { return kToken; }
  core::Status set_token(std::string_view, std::string_view) override { return {}; }
  void delete_token(std::string_view) override {}
};

class SecureBrowserTest : public ::testing::Test {
 protected:
  inline static test::TempDir* home = nullptr;
  inline static fake::FakeTarsel* tarsel = nullptr;
  inline static runtime::Runtime* runtime = nullptr;
  inline static Shell* shell = nullptr;
  inline static State* state = nullptr;
  inline static test::FakeSubsystems* fakes = nullptr;
  inline static SecureBrowserSubsystem* sb = nullptr;
  inline static std::mutex mu;
  inline static std::map<std::string, json> decisions;  // by host; default allow

  static std::filesystem::path downloads() { return home->path() / "Downloads"; }

  static void SetUpTestSuite() {
    home = new test::TempDir();
    std::filesystem::create_directories(downloads());
    std::filesystem::create_directories(home->path() / "config");
    std::ofstream(home->path() / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads().string() << "\"\n";
    setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";

    tarsel = new fake::FakeTarsel();
    tarsel->server().route("GET", "/site", [](const fake::Request&) { return fake::Response::html(kSitePage); });
    tarsel->server().route("GET", "/second", [](const fake::Request&) { return fake::Response::html("<p>second</p>"); });
    tarsel->server().route("POST", "/api/v1/secure-browser/check", [](const fake::Request& r) {
      if (r.bearer_token() != kToken) return fake::Response::empty(401);
      const auto url = json::parse(r.body).at("url").get<std::string>();
      const auto start = url.find("://") + 3;
      auto host = url.substr(start, url.find_first_of(":/", start) - start);
      std::lock_guard lock(mu);
      auto it = decisions.find(host);
      return fake::Response::json(200, it == decisions.end() ? R"({"action":"allow"})" : it->second.dump());
    });

    auto rt = runtime::Runtime::start({.workers = 2, .blocking = 2});
    ASSERT_TRUE(rt.has_value());
    runtime = rt->release();

    State::Init init;
    init.settings.server = tarsel->base_url();
    init.lang = core::Lang::En;
    init.data_dir = home->path() / "data";
    init.tokens = std::make_shared<MemoryTokens>();
    state = new State(std::move(init));
    state->runtime = runtime;
    fakes = new test::FakeSubsystems;
    fakes->connect(*state);
    sb = new SecureBrowserSubsystem(*state, *runtime);

    Shell::Config config;
    std::map<std::string, webshell::SchemeResponse> assets = {
        {"/sb.html", {"<!doctype html><title>status</title><p>status</p>", "text/html"}},
        {"/index.html", {"<!doctype html><title>connect</title>", "text/html"}},
    };
    config.assets = [assets](std::string_view path) -> std::optional<webshell::SchemeResponse> {
      auto it = assets.find(std::string(path.substr(0, path.find('?'))));
      if (it == assets.end()) return std::nullopt;
      return it->second;
    };
    config.page_api_script = "window.__SHELL__ = {};";
    config.check = [](std::string_view, std::string_view, std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    config.dispatcher = [](const webshell::PageCall&, webshell::Responder) { return false; };
    config.extensions_dir = ZT_WEB_EXTENSIONS_DIR;
    auto created = Shell::create(std::move(config));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    shell = created->release();
    state->shell = shell;
  }

  static void TearDownTestSuite() {
    delete shell;
    delete sb;
    if (runtime) runtime->stop();
    delete state;
    delete fakes;
    delete runtime;
    delete tarsel;
    delete home;
  }

  void SetUp() override {
    ASSERT_NE(shell, nullptr);
    std::lock_guard lock(mu);
    decisions.clear();
  }

  void TearDown() override {
    for (const auto& label : shell->labels()) {
      if (Window* w = shell->find(label)) w->close();
    }
    pump_until([] { return shell->labels().empty(); }, 5s);
  }

  static std::string site_url() { return "http://localhost:" + tarsel->base_url().substr(tarsel->base_url().rfind(':') + 1) + "/site"; }

  // secure_browser_open as the Tarsel page (or another page) calls it.
  static core::Result<json> open(const json& args, std::string caller = "", SecureBrowserSubsystem* via = nullptr) {
    if (!via) via = sb;
    auto call = std::make_shared<shell::Call>();
    call->command = "secure_browser_open";
    call->args.put("args", core::json::Value::parse(args.dump()));
    call->caller.label = "main";
    call->caller.url = caller.empty() ? tarsel->base_url() + "/" : caller;
    call->caller.main_frame = true;
    call->state = state;
    std::optional<core::Result<core::json::Value>> out;
    runtime->post([call, via, &out] {
      via->open(*call, [&out](core::Result<core::json::Value> r) {
        runtime::ui::post([&out, r = std::move(r)] { out = r; });
      });
    });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    if (!out || !*out) return std::unexpected(out ? out->error() : core::Error{"no answer"});
    return json::parse((*out)->dump());
  }

  static json eval(const std::string& label, const std::string& script) {
    std::optional<core::Result<std::string>> out;
    shell->eval(label, script, [&](core::Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); }, 10s) || !*out) return json("eval failed");
    return json::parse(**out, nullptr, false);
  }

  static bool loaded(const std::string& label, const std::string& url) {
    Window* w = shell->find(label);
    return w && w->url() == url && !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(w->web_view()));
  }

  // The one secure-browser window open (each test closes its windows).
  static std::string only_label() {
    auto labels = shell->labels();
    return labels.size() == 1 ? labels.front() : std::string();
  }

  static std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : tarsel->server().journal()) n += r.path == path;
    return n;
  }
};

TEST_F(SecureBrowserTest, DirectWindowLoadsOnlyAfterTheCheckAndEnforcesThePolicy) {
  ASSERT_TRUE(open({{"url", site_url()},
                    {"dlp", {{"disableClipboard", true}, {"disablePrint", true}, {"blockUploads", true}}}}));
  const std::string label = only_label();
  ASSERT_TRUE(label.starts_with("secure-browser-")) << label;
  ASSERT_TRUE(pump_until([&] { return loaded(label, site_url()); }));
  // The check went out before the page itself was requested.
  std::uint64_t check_seq = 0, page_seq = 0;
  for (const auto& r : tarsel->server().journal()) {
    if (r.path == "/api/v1/secure-browser/check" && !check_seq) check_seq = r.sequence;
    if (r.path == "/site" && !page_seq) page_seq = r.sequence;
  }
  ASSERT_NE(check_seq, 0u);
  EXPECT_LT(check_seq, page_seq);

  EXPECT_EQ(eval(label, "typeof window.__SHELL__"), "undefined");
  EXPECT_EQ(eval(label, "window.__zelvaneSBf"), 1);
  EXPECT_EQ(eval(label, "typeof navigator.clipboard"), "undefined");
  for (const char* ev : {"copy", "cut", "paste", "contextmenu"}) {
    EXPECT_EQ(eval(label, std::string("(function(){var e=new Event('") + ev +
                              "',{bubbles:true,cancelable:true});document.getElementById('text').dispatchEvent(e);"
                              "return e.defaultPrevented;})()"),
              true)
        << ev;
  }
  EXPECT_EQ(eval(label, "(function(){var e=new KeyboardEvent('keydown',{key:'p',ctrlKey:true,bubbles:true,"
                        "cancelable:true});document.body.dispatchEvent(e);return e.defaultPrevented;})()"),
            true);
  EXPECT_EQ(eval(label, "getComputedStyle(document.getElementById('text')).webkitUserSelect"), "none");
  EXPECT_EQ(eval(label, "getComputedStyle(document.getElementById('field')).webkitUserSelect"), "text");
  EXPECT_EQ(eval(label, "(function(){var e=new MouseEvent('click',{bubbles:true,cancelable:true});"
                        "document.getElementById('file').dispatchEvent(e);return e.defaultPrevented;})()"),
            true);
  // The overlay is there, once, and its shadow root is closed; a page that removes it gets it back.
  EXPECT_EQ(eval(label, "document.querySelectorAll('zelvane-secure-browser').length"), 1);
  EXPECT_EQ(eval(label, "document.querySelector('zelvane-secure-browser').shadowRoot"), nullptr);
  eval(label, "document.querySelector('zelvane-secure-browser').remove(); 1");
  EXPECT_TRUE(pump_until([&] { return eval(label, "document.querySelectorAll('zelvane-secure-browser').length") == 1; }, 5s));

  // No local page but the status page.
  eval(label, "location.href = 'app://localhost/index.html'; 1");
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(shell->find(label)->url(), site_url());
  eval(label, "location.href = 'app://localhost/sb.html?state=blocked&host=&reason='; 1");
  EXPECT_TRUE(pump_until([&] { return loaded(label, "app://localhost/sb.html?state=blocked&host=&reason="); }));
  EXPECT_EQ(eval(label, "typeof window.__SHELL__"), "undefined");
}

TEST_F(SecureBrowserTest, BlockedHostNeverLoadsInADirectWindow) {
  {
    std::lock_guard lock(mu);
    decisions["localhost"] = {{"action", "deny"}, {"reason", "not here"}};
  }
  const auto before = requests_to("/site");
  ASSERT_TRUE(open({{"url", site_url()}}));
  const std::string label = only_label();
  const std::string status = "app://localhost/sb.html?state=blocked&host=localhost&reason=not+here";
  ASSERT_TRUE(pump_until([&] { return loaded(label, status); }));
  EXPECT_EQ(requests_to("/site"), before);
  EXPECT_EQ(sb->decisions().cached("p:localhost")->reason, "not here");
}

TEST_F(SecureBrowserTest, GatewayWindowLoadsThroughTheRelayAndRefusesDownloads) {
  fake::FakeGateway gw;
  const auto expires = core::format_rfc3339_utc(core::system_clock().now() + std::chrono::hours(1));
  const std::string url = "http://protected.example/page";
  ASSERT_TRUE(open({{"url", url},
                    {"gateway",
                     {{"proxyUrl", gw.url()}, {"username", "gw-user"}, {"password", "gw-pass"}, {"expiresAt", expires}}},
                    {"dlp", {{"blockDownloads", true}}}}));
  const std::string label = only_label();
  ASSERT_TRUE(pump_until([&] { return loaded(label, url); }));
  EXPECT_EQ(eval(label, "document.getElementById('where').textContent"), "gateway:protected.example/page");
  ASSERT_TRUE(sb->relay());
  EXPECT_TRUE(sb->relay()->gateway());
  EXPECT_EQ(sb->sessions(), (std::map<std::string, bool>{{label, true}}));

  const auto heads = gw.heads().size();
  eval(label, "document.getElementById('dl').click(); 1");
  ASSERT_TRUE(pump_until([&] { return gw.heads().size() > heads; }));
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));

  shell->find(label)->close();
  ASSERT_TRUE(pump_until([&] { return sb->sessions().empty(); }));
  EXPECT_FALSE(sb->relay()->gateway());
}

TEST_F(SecureBrowserTest, OnlyTheTarselPageMayOpenAndBadArgumentsChangeNothing) {
  auto foreign = open({{"url", site_url()}}, site_url());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "forbidden");
  auto bad_url = open({{"url", "ftp://a.example/"}});
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message, "invalid url");
  auto expired = open({{"url", site_url()},
                       {"gateway",
                        {{"proxyUrl", "http://127.0.0.1:1"}, {"username", "u"}, {"password", "p"},
                         {"expiresAt", "2020-01-01T00:00:00Z"}}}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "credentials expired");
  EXPECT_TRUE(shell->labels().empty());
}

// Opens past the limit of windows open at once are refused at once, even
// when many arrive together, and change nothing: no relay, no gateway, no
// window number. A place frees when a window goes.
TEST_F(SecureBrowserTest, OpensPastTheWindowLimitAreRefusedAndChangeNothing) {
  SecureBrowserSubsystem capped(*state, *runtime, 3);
  const json direct = {{"url", site_url()}};
  std::vector<std::optional<core::Result<core::json::Value>>> answers(5);
  for (auto& slot : answers) {
    auto call = std::make_shared<shell::Call>();
    call->command = "secure_browser_open";
    call->args.put("args", core::json::Value::parse(direct.dump()));
    call->caller.label = "main";
    call->caller.url = tarsel->base_url() + "/";
    call->caller.main_frame = true;
    call->state = state;
    runtime->post([call, &capped, &slot] {
      capped.open(*call, [&slot](core::Result<core::json::Value> r) {
        runtime::ui::post([&slot, r = std::move(r)] { slot = r; });
      });
    });
  }
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
  }, 60s));
  int refused = 0;
  for (const auto& a : answers) {
    if (*a) continue;
    ++refused;
    EXPECT_EQ(a->error().message, "too many windows");
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(capped.sessions(), (std::map<std::string, bool>{
                                   {"secure-browser-1", false}, {"secure-browser-2", false}, {"secure-browser-3", false}}));

  fake::FakeGateway gw;
  const auto expires = core::format_rfc3339_utc(core::system_clock().now() + std::chrono::hours(1));
  auto with_gateway = open({{"url", "http://protected.example/page"},
                            {"gateway", {{"proxyUrl", gw.url()}, {"username", "u"}, {"password", "p"}, {"expiresAt", expires}}}},
                           "", &capped);
  ASSERT_FALSE(with_gateway);
  EXPECT_EQ(with_gateway.error().message, "too many windows");
  EXPECT_EQ(capped.relay(), nullptr);

  shell->find("secure-browser-2")->close();
  ASSERT_TRUE(pump_until([&] { return capped.sessions().size() == 2; }));
  // A page's opens share the pace of every window pages ask for: one turned
  // away there is refused the same way, before anything is touched.
  fakes->unasked_window_due = false;
  auto unpaced = open(direct, "", &capped);
  fakes->unasked_window_due = true;
  ASSERT_FALSE(unpaced);
  EXPECT_EQ(unpaced.error().message, "too many windows");
  EXPECT_EQ(capped.sessions().size(), 2u);
  ASSERT_TRUE(open(direct, "", &capped));
  EXPECT_EQ(capped.sessions().count("secure-browser-4"), 1u);  // the refusals took no number

  for (const auto& [label, gateway] : capped.sessions()) shell->find(label)->close();
  ASSERT_TRUE(pump_until([&] { return capped.sessions().empty(); }));
}

}  // namespace
}  // namespace zelvane::securebrowser
