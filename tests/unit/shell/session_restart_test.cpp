// Session restarts look their token up on the runtime's blocking pool: the
// caller (the main thread at start-up and on a switch) never waits for the
// keyring, and a lookup overtaken by a stop starts nothing.

#include <gtest/gtest.h>

#include <condition_variable>

#include "account_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace zelvane::shell {
namespace {

using namespace std::chrono_literals;
using test::AccountFixture;

// A token store whose lookups wait until the test opens the gate, as a
// keyring waiting on an unlock prompt does.
class GatedTokens final : public net::TokenStore {
 public:
  explicit GatedTokens(std::shared_ptr<test::MemTokens> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> get_token(std::string_view key) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    lock.unlock();
    return inner_->get_token(key);
  }
  core::Status set_token(std::string_view key, std::string_view token) override { return inner_->set_token(key, token); }
  void delete_token(std::string_view key) override { inner_->delete_token(key); }

  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<test::MemTokens> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

struct RestartFixture {
  std::shared_ptr<test::MemTokens> mem = std::make_shared<test::MemTokens>();
  std::shared_ptr<GatedTokens> gated = std::make_shared<GatedTokens>(mem);
  std::unique_ptr<AccountFixture> f;
  std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::start());

  RestartFixture() {
    core::Settings s;
    s.server = "https://a.example";
    s.accounts = {test::account("https://a.example", "u-a")};
    mem->tokens["https://a.example"] = "tok-aaaaaaaaaaaaaaaaaaaa";
    f = std::make_unique<AccountFixture>(s);
    // The fixture's State takes its store at construction: rebuild it gated.
    State::Init init;
    init.settings = s;
    init.settings_path = f->dir.path() / "config" / "settings.json";
    init.data_dir = f->dir.path() / "data";
    init.tokens = gated;
    init.lang = core::Lang::En;
    f->state = std::make_unique<State>(std::move(init));
    f->subsystems.connect(*f->state);
    f->state->runtime = runtime.get();
  }
  ~RestartFixture() {
    gated->open();
    runtime->stop();
  }

  State& state() { return *f->state; }
  bool settled() {
    return test::eventually([&] { return state().session_restarts.load() == 0; }, 10s);
  }
};

TEST(SessionRestart, ReturnsWhileTheLookupWaitsThenStartsTheSession) {
  RestartFixture r;
  bool after = false;
  restart_session(r.state());
  ASSERT_TRUE(test::eventually([&] { return r.gated->waiting() == 1; }, 10s));
  EXPECT_FALSE(r.f->linked());
  when_restarts_settled(r.state(), [&] { after = r.f->linked(); });
  r.gated->open();
  ASSERT_TRUE(r.settled());
  EXPECT_TRUE(r.f->linked());
  EXPECT_TRUE(after);  // the waiter ran once the session was there
  ASSERT_EQ(r.f->sessions.size(), 1u);
  EXPECT_EQ(r.f->sessions[0]->start.token, "tok-aaaaaaaaaaaaaaaaaaaa");
}

// A switch, an unlink or a link while the keyring answers stops the session
// first: the late lookup must not start the old account's session.
TEST(SessionRestart, ALookupOvertakenByAStopStartsNothing) {
  RestartFixture r;
  restart_session(r.state());
  ASSERT_TRUE(test::eventually([&] { return r.gated->waiting() == 1; }, 10s));
  stop_session(r.state());
  r.gated->open();
  ASSERT_TRUE(r.settled());
  EXPECT_FALSE(r.f->linked());
  EXPECT_TRUE(r.f->sessions.empty());
}

TEST(SessionRestart, NoAccountUserIdAsksNoToken) {
  RestartFixture r;
  {
    std::lock_guard lock(r.state().settings.mutex());
    r.state().settings.record().accounts[0].user_id.reset();
  }
  bool ran = false;
  restart_session(r.state());
  when_restarts_settled(r.state(), [&] { ran = true; });
  EXPECT_TRUE(ran);  // nothing pending: at once
  EXPECT_EQ(r.gated->waiting(), 0);
}

}  // namespace
}  // namespace zelvane::shell
