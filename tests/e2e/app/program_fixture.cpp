#include "program_fixture.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <stdexcept>

#include "core/files.hpp"
#include "manifest/assets.hpp"
#include "shell/setup.hpp"
#include "runtime/quit_guard.hpp"
#include "runtime/ui.hpp"
#include "support/process.hpp"

namespace zelvane::test {

namespace {

void* build_manifest(void* out) {
  auto* slot = static_cast<core::Result<manifest::AppContext>*>(out);
  *slot = manifest::build_app_context(manifest::embedded_pages());
  return nullptr;
}

// The manifest's builder wants a large stack, as in the program.
core::Result<manifest::AppContext> manifest_on_big_stack() {
  core::Result<manifest::AppContext> built = core::fail("manifest not built");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_manifest, &built) != 0) return core::fail("no thread");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return built;
}

// Each thread of this process with the call it waits in, from /proc.
std::string busy_threads() {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out += "  " + task.path().filename().string() + " " + core::read_file(task.path() / "comm").value_or("?\n");
    out.pop_back();
    out += " in " + core::read_file(task.path() / "wchan").value_or("?") + "\n";
  }
  return out;
}

// Like the program's quit, the end of these tests ends the process at a
// deadline whatever still hangs (the program's bus, its directories, the
// fake server): armed when the program's end begins, disarmed when the test
// or the suite that ended it is over. The process then ends with the tests'
// result, after saying which threads were still waiting.
class EndDeadline {
 public:
  static EndDeadline& get() {
    // Never destroyed: its thread waits on it until the process ends.
    static EndDeadline* guard = [] {
      auto* g = new EndDeadline;
      ::testing::UnitTest::GetInstance()->listeners().Append(new Disarm(*g));  // gtest owns it
      std::thread([g] { g->watch(); }).detach();
      return g;
    }();
    return *guard;
  }
  void arm(std::chrono::seconds limit) {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit;
    cv_.notify_all();
  }

 private:
  struct Disarm final : ::testing::EmptyTestEventListener {
    explicit Disarm(EndDeadline& g) : guard(g) {}
    void OnTestEnd(const ::testing::TestInfo&) override { guard.disarm(); }
    void OnTestSuiteEnd(const ::testing::TestSuite&) override { guard.disarm(); }
    EndDeadline& guard;
  };
  void disarm() {
    std::lock_guard lock(mu_);
    deadline_.reset();
    cv_.notify_all();
  }
  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return deadline_.has_value(); });
      const auto at = *deadline_;
      if (cv_.wait_until(lock, at, [&] { return deadline_ != at; })) continue;
      std::fprintf(stderr, "the end of the tests outlasted its deadline; threads still waiting:\n%s",
                   busy_threads().c_str());
      std::fflush(nullptr);
      kill_children();
      std::_Exit(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Room for the runtime's bound, the bus, the keyring and the fake server.
constexpr std::chrono::seconds kEndLimit{60};

}  // namespace

InProcessProgram::InProcessProgram(Options options, std::optional<Linked> linked) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");
  const auto root = home_.path();
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  if (options.tray_watcher) watcher_ = std::make_unique<SniWatcher>(bus_.address());
  if (linked && linked->locked_keyring && !bus_.lock_keyring()) throw std::runtime_error("keyring not locked");
  if (options.server) {
    const auto file = root / "config" / "com.zelvane.tarsel" / "settings.json";
    std::filesystem::create_directories(file.parent_path());
    nlohmann::json settings = {{"server", *options.server}};
    if (linked) settings["accounts"] = {{{"server", *options.server}, {"user_id", linked->user_id}}};
    if (!core::write_atomic(file, settings.dump(), false)) throw std::runtime_error("settings not written");
  }

  auto built = manifest_on_big_stack();
  if (!built) throw std::runtime_error(built.error().message);
  manifest_ = std::make_unique<manifest::AppContext>(std::move(*built));
  permissions_ = manifest::make_permission_authority(*manifest_);
  auto rt = runtime::Runtime::start();
  if (!rt) throw std::runtime_error(rt.error().message);
  runtime_ = std::move(*rt);

  webshell::Shell::Config config = shell::program_shell_config(*manifest_, *permissions_, dispatcher_);
  // Count what reaches the dispatcher, then hand it on unchanged.
  config.dispatcher = [this, inner = config.dispatcher](const webshell::PageCall& call, webshell::Responder reply) {
    ++dispatched[call.command];
    return inner(call, std::move(reply));
  };
  config.extensions_dir = ZT_WEB_EXTENSIONS_DIR;
  auto sh = webshell::Shell::create(std::move(config));
  if (!sh) throw std::runtime_error(sh.error().message);
  shell_ = std::move(*sh);

  parts.manifest = manifest_.get();
  parts.permissions = permissions_.get();
  parts.dispatcher = &dispatcher_;
  parts.registry = &registry_;
  parts.shell = shell_.get();
  parts.runtime = runtime_.get();
  dispatcher_.env().shell = shell_.get();
  dispatcher_.env().runtime = runtime_.get();
  dispatcher_.env().registry = &registry_;
  setup_status = app::assemble(parts, shell::StartArgs{});
}

InProcessProgram::~InProcessProgram() {
  // The program's own end: the runtime gets the quit's bound and whatever
  // still runs after it ends with the process. A test process that waited
  // without bound here would sit out its whole time limit after every test
  // had passed, and say nothing of why.
  EndDeadline::get().arm(kEndLimit);
  runtime::ui::close();
  if (runtime_ && !runtime_->stop_within(runtime::quit::kQuitLimit)) {
    std::fprintf(stderr, "the runtime's threads were still busy at the end of the tests:\n%s",
                 busy_threads().c_str());
  }
  // Windows, web views, the runtime and the State end with the process, as in the program.
  (void)shell_.release();
  (void)runtime_.release();
}

core::Result<std::string> InProcessProgram::eval(const std::string& label, const std::string& script) {
  std::optional<core::Result<std::string>> out;
  shell_->eval(label, script, [&](core::Result<std::string> r) { out = std::move(r); });
  if (!pump_until([&] { return out.has_value(); })) return core::fail("eval timed out");
  return std::move(*out);
}

std::string InProcessProgram::tray_property(const char* property) {
  if (!watcher_ || !watcher_->item()) return {};
  auto reading = std::async(std::launch::async,
                            [&, item = *watcher_->item()] { return sni_item_property(bus_.address(), item, property); });
  pump_until([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return reading.get();
}

bool InProcessProgram::page_ready(const std::string& label) {
  // A fresh window may load its first page twice; a marker that survives a
  // moment shows that the document is the one that stays.
  const std::string loaded = "document.readyState === 'complete' && typeof window.__SHELL__ === 'object'";
  return pump_until([&] {
    auto r = eval(label, loaded + " && window.__stays === true");
    if (r && *r == "true") return true;
    (void)eval(label, "if (" + loaded + ") window.__stays = true; null");
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    return false;
  });
}

nlohmann::json InProcessProgram::invoke(const std::string& label, const std::string& command,
                                        const std::string& args_js, std::chrono::milliseconds limit) {
  static int calls = 0;
  const std::string key = "__answer" + std::to_string(++calls);
  const std::string start = "window['" + key + "'] = undefined; __SHELL__.core.invoke('" + command + "', " + args_js +
                            ").then(function (v) { window['" + key + "'] = {ok: v === undefined ? null : v}; }, "
                            "function (e) { window['" + key + "'] = {err: String(e)}; }); null";
  if (auto r = eval(label, start); !r) return {{"eval_error", r.error().message}};
  nlohmann::json out;
  const bool answered = pump_until([&] {
    auto r = eval(label, "window['" + key + "'] === undefined ? null : JSON.stringify(window['" + key + "'])");
    if (!r || *r == "null") return false;
    out = nlohmann::json::parse(nlohmann::json::parse(*r).get<std::string>());
    return true;
  }, limit);
  if (!answered) {
    auto r = eval(label, "String(window['" + key + "']) + ' ' + location.href");
    return {{"timeout", r ? *r : r.error().message}};
  }
  return out;
}

}  // namespace zelvane::test
