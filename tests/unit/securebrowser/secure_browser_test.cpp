/*
 * Tests the rules of SecureBrowserSubsystem that need no open window: the navigation verdict, the
 * update_credentials command and the relay's client credentials. navigation_verdict answers from
 * the URL, the kind of window and the decision cache, which its test fills by hand.
 * update_credentials takes a shell::Call with its caller and JSON arguments and returns a value or
 * an error message. The fixture builds the state and the runtime first, because the subsystem is
 * constructed from both.
 */
#include "securebrowser/secure_browser.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/state.hpp"
#include "support/fake_subsystems.hpp"

namespace zelvane::securebrowser {
namespace {

constexpr const char* kServer = "https://tarsel.example";

class SecureBrowserRules : public ::testing::Test {
 protected:
  SecureBrowserRules() {
    shell::State::Init init;
    init.settings.server = kServer;
    state = std::make_unique<shell::State>(std::move(init));
    fakes.connect(*state);
    runtime = std::move(*runtime::Runtime::start({.workers = 1, .blocking = 1}));
    sb = std::make_unique<SecureBrowserSubsystem>(*state, *runtime);
  }

  // Builds the command as the main frame of a page at url would send it. Only the address and the
  // gateway vary, so a "forbidden" answer comes from the address.
  shell::Call call_from(const std::string& url, const char* gateway_json) {
    shell::Call c;
    c.command = "secure_browser_update_credentials";
    c.caller.url = url;
    c.caller.main_frame = true;
    c.state = state.get();
    c.args.put("gateway", core::json::Value::parse(gateway_json));
    return c;
  }

  // Members are destroyed in reverse order: the subsystem goes first, while the runtime and state
  // it was built on still exist, and the fakes connected to the state go last.
  test::FakeSubsystems fakes;
  std::unique_ptr<shell::State> state;
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<SecureBrowserSubsystem> sb;
};

TEST_F(SecureBrowserRules, NavigationRules) {
  // One host has opposite verdicts under the two prefixes, so the cases show which key each kind
  // of window reads. new.example gets no entry.
  sb->decisions().store("p:blocked.example", Verdict{false, "policy"});
  sb->decisions().store("g:blocked.example", Verdict{true, {}});
  sb->decisions().store("p:ok.example", Verdict{true, {}});
  struct Case {
    const char* url;
    bool gateway;
    NavigationVerdict expect;
  } cases[] = {
      {"app://localhost/sb.html?state=blocked&host=&reason=", false, NavigationVerdict::Allow},
      {"app://localhost/index.html", false, NavigationVerdict::Refuse},
      {"about:blank", false, NavigationVerdict::Allow},
      {"data:text/html,x", false, NavigationVerdict::Allow},
      {"ftp://ok.example/", false, NavigationVerdict::Refuse},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"https://tarsel.example/mail", true, NavigationVerdict::Refuse},
      {"https://Blocked.Example./x", false, NavigationVerdict::Refuse},
      {"https://blocked.example/x", true, NavigationVerdict::Allow},
      {"https://ok.example/x", false, NavigationVerdict::Allow},
      {"https://new.example/x", false, NavigationVerdict::Check},
      {"https://new.example/x", true, NavigationVerdict::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(sb->navigation_verdict(c.url, c.gateway), c.expect) << c.url << " " << c.gateway;
}

TEST_F(SecureBrowserRules, UpdateCredentialsChecksCallerAndArgumentsAndChangesNothingWithoutGatewayWindows) {
  // The two expiry years lie far to either side of the present, so the results do not depend on
  // the day the test runs.
  const char* valid =
      R"({"proxyUrl":"http://gw.example","username":"u","password":"p","expiresAt":"2200-01-01T00:00:00Z"})";
  const char* expired =
      R"({"proxyUrl":"http://gw.example","username":"u","password":"p","expiresAt":"2001-01-01T00:00:00Z"})";
  // The arguments are valid here, so the refusal can only come from the caller's address. The
  // expired case then uses the server's address to get past that check.
  auto foreign = sb->update_credentials(call_from("https://evil.example/", valid));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "forbidden");
  auto old = sb->update_credentials(call_from(std::string(kServer) + "/x", expired));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "credentials expired");
  auto ok = sb->update_credentials(call_from(std::string(kServer) + "/x", valid));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(sb->relay(), nullptr);  // no gateway window: no relay made for it
}

TEST_F(SecureBrowserRules, EachProcessHasItsOwnRelaySecret) {
  // Both objects share the same state and runtime, so differing values show that the secret is
  // made for each subsystem object and not derived from what it is built on.
  SecureBrowserSubsystem other(*state, *runtime);
  EXPECT_TRUE(sb->client_authorization().starts_with("Basic "));
  EXPECT_NE(sb->client_authorization(), other.client_authorization());
}

}  // namespace
}  // namespace zelvane::securebrowser
