// The script engine under its limits: loading, entry points, failures turned
// into texts, and hostile scripts that must end within their budget while the
// next question is answered normally.

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"
#include "net/pac/script.hpp"

namespace zelvane::net::pac {
namespace {

using namespace std::chrono_literals;

// Endless scripts run until their budget is spent, so these values largely set how long the
// hostile tests take. The other limits, memory among them, keep their defaults.
PacLimits fast_limits() {
  PacLimits l;
  l.load_budget = 300ms;
  l.request_budget = 300ms;
  return l;
}

// Every name resolves to nothing and the probe finds no address, so results do not depend on the
// machine's network.
PacEnv no_dns() {
  PacEnv env;
  env.resolve = [](const std::string&) { return std::vector<std::string>{}; };
  env.udp_probe = [](const std::string&) { return std::optional<std::string>{}; };
  return env;
}

core::Result<std::unique_ptr<PacScript>> load(const std::string& text, PacLimits limits = fast_limits()) {
  return build_pac_script(text, limits, no_dns());
}

// For scripts that have to load. A failure is recorded with its text and null is returned, so
// callers assert the pointer before they use it.
std::unique_ptr<PacScript> must_load(const std::string& text, PacLimits limits = fast_limits()) {
  auto s = load(text, limits);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TEST(PacResult, EntriesDecideInOrder) {
  struct Case {
    const char* text;
    // nullopt means a direct connection; a list with nothing usable gives the same answer.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"PROXY p:8080; DIRECT", "http://p:8080"},
      {"DIRECT; PROXY p:1", std::nullopt},
      {"SOCKS5 s:1080; PROXY p:8080", "http://p:8080"},
      {"SOCKS s:1080", std::nullopt},
      {"proxy p:3128", "http://p:3128"},
      {"https p:443", "https://p:443"},
      {"HTTP P.Example:81 extra words", "http://P.Example:81"},
      {"direct", std::nullopt},
      {"PROXY; PROXY q:1", "http://q:1"},
      {"PROXY u@p:1; DIRECT", std::nullopt},
      {"PROXY p/x:1; PROXY q:2", "http://q:2"},
      {"PROXY [::1]:8080", "http://[::1]:8080"},
      {"\xE2\x80\x83PROXY\xC2\xA0p:1", "http://p:1"},  // em space, no-break space
      {"", std::nullopt},
      {";", std::nullopt},
      {" \t ", std::nullopt},
      {";;PROXY a_b-c:9", "http://a_b-c:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pac_result(c.text), c.answer) << c.text;
}

TEST(PacEngine, AnswersThroughTheChosenEntryPoint) {
  struct Case {
    const char* script;
    const char* answer;
  };
  // When a script defines both functions, FindProxyForURLEx is the one called.
  const Case cases[] = {
      {"function FindProxyForURL(u, h) { return 'PROXY plain:1'; }", "http://plain:1"},
      {"function FindProxyForURLEx(u, h) { return 'PROXY ex:1'; }", "http://ex:1"},
      {"function FindProxyForURL(u, h) { return 'PROXY plain:1'; }\n"
       "function FindProxyForURLEx(u, h) { return 'HTTPS ex:1'; }",
       "https://ex:1"},
  };
  for (const auto& c : cases) {
    auto s = must_load(c.script);
    ASSERT_TRUE(s);
    EXPECT_EQ(evaluate_pac(s.get(), "https://h.example/", "h.example"), c.answer) << c.script;
  }
}

TEST(PacEngine, PassesUrlHostAndUndefinedThis) {
  auto s = must_load(
      "function FindProxyForURL(url, host) {\n"
      "  return 'PROXY ' + (this === undefined ? 'u' : 'x') + '.' + host + ':' + url.length;\n"
      "}");
  ASSERT_TRUE(s);
  // The URL has 12 characters, which become the port. The leading u shows that this was undefined,
  // which in ES5 happens only in strict code; the same mode makes assignment to an undeclared name
  // throw in the tests below.
  EXPECT_EQ(evaluate_pac(s.get(), "https://a.b/", "a.b"), "http://u.a.b:12");
}

TEST(PacEngine, NoScriptAnswersDirectWithoutLog) {
  test::LogCapture logs;
  // A null script is a valid argument. It gives the same nullopt as a failed evaluation, but
  // without a log record.
  EXPECT_EQ(evaluate_pac(nullptr, "http://a/", "a"), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

TEST(PacEngine, LoadFailuresCarryTheirPrefix) {
  struct Case {
    std::string script;
    std::string error;
  };
  // A script without a callable entry point gets a fixed text. For other failures the engine's own
  // wording follows the prefix, and only the part listed here is compared.
  const Case cases[] = {
      {"var x = 1;", "PAC betiğinde FindProxyForURL yok"},
      {"var FindProxyForURL = 'not a function';", "PAC betiğinde FindProxyForURL yok"},
      {"throw new Error('boom');", "PAC betiği: boom"},
      {"undeclared = 1; function FindProxyForURL() { return 'DIRECT'; }", "PAC betiği: "},
      {"function FindProxyForURL() { return 'DIRECT'; } (", "PAC betiği: "},
      // Syntax newer than ES5 does not load.
      {"const f = () => 'DIRECT'; function FindProxyForURL() { return f(); }", "PAC betiği: "},
      {std::string("function FindProxyForURL() { return 'DIRECT'; }\0// tail", 60), "PAC betiği: "},
  };
  for (const auto& c : cases) {
    auto s = load(c.script);
    ASSERT_FALSE(s.has_value()) << c.script;
    EXPECT_EQ(s.error().message.substr(0, c.error.size()), c.error) << c.script;
    // The bare prefix would already satisfy the comparison above, so some text is required to
    // follow it.
    if (c.error == "PAC betiği: ") {
      EXPECT_GT(s.error().message.size(), c.error.size()) << c.script;
    }
  }
}

TEST(PacEngine, ThrownValuesBecomeOneLineTexts) {
  test::LogCapture logs;
  auto s = must_load(
      "function FindProxyForURL(url, host) {\n"
      "  if (host === 'msg') throw new Error('x');\n"
      "  if (host === 'empty') throw new Error();\n"
      "  if (host === 'undef') { var e = new TypeError('y'); e.message = undefined; throw e; }\n"
      "  if (host === 'null') { var n = new Error('y'); n.message = null; throw n; }\n"
      "  if (host === 'long') throw new Array(301).join('s');\n"
      "  if (host === 'lines') throw new Error('a\\nb');\n"
      "  if (host === 'null-result') return null;\n"
      "  if (host === 'undef-result') return undefined;\n"
      "  if (host === 'num-result') return 42;\n"
      "  if (host === 'strict') { leaked = 1; }\n"
      "  return 'DIRECT';\n"
      "}");
  ASSERT_TRUE(s);
  const std::string prefix = "PAC değerlendirme hatası (";
  struct Case {
    const char* host;
    std::string text;  // exact unless empty
  };
  // new Array(301).join('s') makes 300 letters, of which the log keeps 200. A line break turns
  // into a space, and an error whose message is undefined or null reads "istisna". A result that
  // is not a string counts as a failure too.
  const Case cases[] = {
      {"msg", "x"},       {"empty", ""},           {"undef", "istisna"},     {"null", "istisna"},
      {"long", std::string(200, 's')},             {"lines", "a b"},
      {"null-result", "result is null, not a string"},
      {"undef-result", "result is undefined, not a string"},
      {"num-result", "result is number, not a string"},
  };
  for (const auto& c : cases) {
    // Clearing for each row ties the single expected record to this evaluation.
    logs.clear();
    EXPECT_EQ(evaluate_pac(s.get(), "http://x/", c.host), std::nullopt);
    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u) << c.host;
    EXPECT_EQ(recs[0].level, log::Level::Info);
    EXPECT_EQ(recs[0].target, "zelvane::net");
    // The whole message is compared, an empty text included: for the host "empty" the record ends
    // right after the colon and the space.
    EXPECT_EQ(recs[0].message, prefix + c.host + "): " + c.text);
  }
  logs.clear();
  // The strict branch assigns to an undeclared name, which throws instead of creating a global.
  // Only the name is searched for, so the engine's wording may change.
  EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "strict"), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("leaked"), std::string::npos);
}

TEST(PacEngine, EntryPointReplacedByScriptIsReported) {
  test::LogCapture logs;
  auto s = must_load(
      "function FindProxyForURL(url, host) { FindProxyForURL = 5; return 'PROXY p:1'; }");
  ASSERT_TRUE(s);
  EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "x"), "http://p:1");
  // The first call still answers although the script has just overwritten its own entry point. The
  // second finds a number under that name, which shows that globals survive between calls and that
  // the function is looked up for each one.
  EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "x"), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "PAC değerlendirme hatası (x): TypeError: FindProxyForURL is not a function");
}

TEST(PacEngine, ScriptMayRedefineHelpers) {
  auto s = must_load(
      "function dnsResolve(h) { return '9.9.9.9'; }\n"
      "function FindProxyForURL(url, host) { return 'PROXY ' + dnsResolve(host) + ':1'; }");
  ASSERT_TRUE(s);
  // The environment of these tests resolves no names, so this address can only come from the
  // script's own dnsResolve.
  EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "x"), "http://9.9.9.9:1");
}

// Each hostile request is stopped and the very next one is answered normally.
TEST(PacEngineLimits, HostileRequestsEndAndTheNextIsAnswered) {
  test::LogCapture logs;
  // The branches press on different limits: endless loops on time, recursion in script and through
  // a native function on depth, growing arrays and strings on memory, and the nested quantifier on
  // time spent inside the regular expression matcher. The "catch" branch swallows whatever is
  // thrown at it, so a timeout that a script could catch would never end it.
  auto s = must_load(
      "function grow(n) { return grow(n + 1) + 1; }\n"
      "function nativeDeep() { return [0].map(nativeDeep); }\n"
      "function FindProxyForURL(url, host) {\n"
      "  if (host === 'loop') { while (true) {} }\n"
      "  if (host === 'catch') { while (true) { try { while (true) {} } catch (e) {} } }\n"
      "  if (host === 'recurse') { return grow(0); }\n"
      "  if (host === 'native') { return nativeDeep(); }\n"
      "  if (host === 'alloc') { var a = []; while (true) { a.push(new Array(100000).join('x') + a.length); } }\n"
      "  if (host === 'string') { var s = 'x'; while (true) { s = s + s; } }\n"
      "  if (host === 'regex') { return /^(a+)+$/.test(new Array(40).join('a') + 'b') ? 'DIRECT' : 'DIRECT'; }\n"
      "  if (host === 'glob') { return shExpMatch(new Array(3000).join('a'), new Array(1500).join('*a') + 'b') ? 'DIRECT' : 'DIRECT'; }\n"
      "  return 'PROXY ok:1';\n"
      "}");
  ASSERT_TRUE(s);
  const char* hostile[] = {"loop", "catch", "recurse", "native", "alloc", "string", "regex"};
  for (const char* h : hostile) {
    logs.clear();
    EXPECT_EQ(evaluate_pac(s.get(), "http://x/", h), std::nullopt) << h;
    ASSERT_EQ(logs.records().size(), 1u) << h;
    // rfind() with position 0 can match only at the start, so this tests the prefix without
    // searching the rest.
    EXPECT_EQ(logs.records()[0].message.rfind(std::string("PAC değerlendirme hatası (") + h + "): ", 0), 0u)
        << logs.records()[0].message;
    // The same script object is asked again, so stopping one request must leave the engine able to
    // answer the next.
    EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "fine"), "http://ok:1") << "after " << h;
    EXPECT_LT(s->engine->bytes_in_use(), s->engine->limits().memory_bytes);
  }
  // Time limits say so in their text, the regular expression included.
  for (const char* h : {"loop", "catch", "regex"}) {
    logs.clear();
    evaluate_pac(s.get(), "http://x/", h);
    EXPECT_EQ(logs.records().at(0).message, std::string("PAC değerlendirme hatası (") + h + "): execution timeout");
  }
}

TEST(PacEngineLimits, ShExpMatchBuiltToBacktrackIsCheap) {
  auto s = must_load(
      "function FindProxyForURL(url, host) {\n"
      "  var t = new Array(30).join('a');\n"
      "  return shExpMatch(t, '*a*a*a*a*a*a*a*a*a*a*a*b') ? 'DIRECT' : 'PROXY ok:1';\n"
      "}");
  ASSERT_TRUE(s);
  // The text is 29 letters a without a b, so the pattern cannot match. A matcher that tried every
  // way to split the text among the stars could exhaust the 300 ms budget and give nullopt instead
  // of the proxy.
  EXPECT_EQ(evaluate_pac(s.get(), "http://x/", "x"), "http://ok:1");
}

TEST(PacEngineLimits, HostileTopLevelFailsTheLoad) {
  const char* scripts[] = {
      "while (true) {}",
      "var a = []; while (true) { a.push(new Array(100000).join('x') + a.length); }",
      "function f() { return f(); } f();",
      "/^(a+)+$/.test(new Array(40).join('a') + 'b');",
  };
  for (const char* text : scripts) {
    // A valid entry point is appended to each script, so the load can fail only through the
    // top-level code and not for a missing function.
    auto r = load(std::string(text) + "\nfunction FindProxyForURL() { return 'DIRECT'; }");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message.rfind("PAC betiği: ", 0), 0u) << r.error().message;
  }
  // No entry point is defined here, yet the timeout is what gets reported, because the script runs
  // before the function is looked for.
  EXPECT_EQ(load("while (true) {}").error().message, "PAC betiği: execution timeout");
}

}  // namespace
}  // namespace zelvane::net::pac

#include <duktape.h>

namespace zelvane::net::pac {
namespace {

// Meant to run inside safe_call(). duk_fatal() does not return, so the return value is there only
// for the signature.
int raise_fatal(duk_hthread* ctx, void*) {
  duk_fatal(ctx, "test fatal");
  return 0;
}

TEST(PacEngineLimits, FatalErrorUnwindsToTheCallAndPoisonsTheEngine) {
  test::LogCapture logs;
  auto e = Engine::create(PacLimits{});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->safe_call(raise_fatal, nullptr, 0, 1), CallStatus::Fatal);
  EXPECT_TRUE((*e)->poisoned());
  // A poisoned engine keeps answering Fatal. Duktape gives no guarantee for a heap after a fatal
  // error, so the engine has to be given up as a whole.
  EXPECT_EQ((*e)->safe_call(raise_fatal, nullptr, 0, 1), CallStatus::Fatal);
  // The arrow passes through the result to the unique_ptr, so this destroys the Engine and not the
  // result that holds it.
  e->reset();  // abandoned, not freed
  bool saw = false;
  // Other records may be present, so the message is searched for rather than expected at a fixed
  // position.
  for (const auto& r : logs.records()) saw = saw || r.message == "PAC motorunda ölümcül hata: test fatal";
  EXPECT_TRUE(saw);
}

}  // namespace
}  // namespace zelvane::net::pac
