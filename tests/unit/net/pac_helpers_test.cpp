// The functions PAC scripts call, with DNS, the local address and time
// injected so that every answer is fixed.

#include <duktape.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "support/file_log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "net/pac/helpers.hpp"

namespace zelvane::net::pac {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct FakeWorld {
  std::map<std::string, std::vector<std::string>> names{
      {"v4.example", {"2001:db8::5", "192.0.2.7", "192.0.2.8"}},
      {"v6only.example", {"2001:db8::6"}},
      {"net10.example", {"10.20.30.40"}},
  };
  std::vector<std::string> lookups;
  std::vector<std::string> probes;
  std::optional<std::string> local = "192.0.2.99";
  SteadyTime now = SteadyTime{} + 1000h;
  WallTime wall = sys_days(2030y / May / 3) + 12h;  // a Friday, UTC

  PacEnv env() {
    PacEnv e;
    e.resolve = [this](const std::string& h) {
      lookups.push_back(h);
      auto it = names.find(h);
      return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    e.udp_probe = [this](const std::string& target) {
      probes.push_back(target);
      return local;
    };
    e.now = [this] { return now; };
    e.wall_now = [this] { return wall; };
    return e;
  }
};

duk_ret_t read_out(duk_hthread* ctx, void*) {
  duk_get_global_string(ctx, "__out");
  return 1;
}

// One engine with the helpers installed; expressions come back as JSON text.
class Js {
 public:
  explicit Js(FakeWorld& w) {
    auto e = Engine::create(PacLimits{}, w.env().wall_now);
    engine_ = std::move(*e);
    auto h = install_pac_helpers(*engine_, w.env());
    EXPECT_TRUE(h.has_value());
    helpers_ = std::move(*h);
  }
  std::string operator()(const std::string& expr) {
    engine_->set_deadline(steady_clock::now() + 2s);
    auto st = eval_strict(*engine_, "var __out = JSON.stringify(" + expr + ");", "t.js");
    if (!st) return "error: " + st.error().message;
    engine_->safe_call(read_out, nullptr, 0, 1);
    const char* s = duk_get_string(engine_->ctx(), -1);
    std::string out = s != nullptr ? s : "undefined";
    duk_pop(engine_->ctx());
    return out;
  }
  PacHelpers& helpers() { return *helpers_; }

 private:
  std::unique_ptr<PacHelpers> helpers_;
  std::unique_ptr<Engine> engine_;
};

struct HelperCase {
  const char* expr;
  const char* json;
};

void check(Js& js, std::initializer_list<HelperCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(js(c.expr), c.json) << c.expr;
}

TEST(PacHelpers, NamesAndAddresses) {
  FakeWorld w;
  Js js(w);
  const std::string long_host(254, 'a');
  check(js, {
                {"isPlainHostName('a')", "true"},
                {"isPlainHostName('a.b')", "false"},
                {"dnsDomainIs('X.A.B', '.a.b')", "true"},
                {"dnsDomainIs('xa.b', 'a.b')", "true"},
                {"dnsDomainIs('b', '.a.b')", "false"},
                {"dnsDomainIs('www.Example.COM', 'eXample.com')", "true"},
                {"dnsDomainIs('a.b', 'A.B.')", "false"},
                {"dnsDomainIs('a.b', '')", "true"},
                {"dnsDomainIs(7, '7')", "true"},
                // Beyond ASCII the Unicode lower case decides, lengths and all.
                {"dnsDomainIs('X.\\u00C4B', '.\\u00e4b')", "true"},
                {"dnsDomainIs('\\u0130.a', 'i\\u0307.a')", "true"},
                {"dnsDomainIs('\\u00C4B', 'ab')", "false"},
                {"localHostOrDomainIs('h', 'h.a.b')", "true"},
                {"localHostOrDomainIs('H.A.B', 'h.a.b')", "true"},
                {"localHostOrDomainIs('h.x', 'h.x.a.b')", "false"},
                {"localHostOrDomainIs('h', 'hx.a.b')", "false"},
                {"dnsDomainLevels('a.b.c')", "2"},
                {"dnsDomainLevels('a')", "0"},
                {"dnsResolve('::1')", "\"::1\""},
                {"dnsResolve('[::1]')", "\"::1\""},
                {"dnsResolve('[2001:DB8:0:0:0:0:0:1]')", "\"2001:db8::1\""},
                {"dnsResolve('10.0.0.1')", "\"10.0.0.1\""},
                {"dnsResolve(' V4.Example ')", "\"192.0.2.7\""},
                {"dnsResolve('v6only.example')", "null"},
                {"isResolvable('v6only.example')", "false"},
                {"isResolvableEx('v6only.example')", "true"},
                {"dnsResolveEx('v4.example')", "\"2001:db8::5;192.0.2.7;192.0.2.8\""},
                {"dnsResolveEx('missing.example')", "\"\""},
                {"isResolvable('missing.example')", "false"},
                {"isResolvable('::1')", "true"},
                {("dnsResolve('" + long_host + "')").c_str(), "null"},
                {"dnsResolve('')", "null"},
                {"myIpAddress()", "\"192.0.2.99\""},
                {"myIpAddressEx()", "\"192.0.2.99\""},
            });
  // Leading zeros make no literal: the text goes to the resolver.
  w.lookups.clear();
  EXPECT_EQ(js("dnsResolve('010.0.0.1')"), "null");
  EXPECT_EQ(w.lookups, std::vector<std::string>{"010.0.0.1"});
}

TEST(PacHelpers, NetworksAndConversions) {
  FakeWorld w;
  Js js(w);
  check(js, {
                {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
                {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
                {"isInNet('net10.example', '10.0.0.0', '255.0.0.0')", "true"},
                {"isInNet('missing.example', '10.0.0.0', '255.0.0.0')", "false"},
                {"isInNet('10.1.2.3', '10.0.0.0', 'bad')", "false"},
                {"isInNet('200.1.2.3', '200.0.0.0', '255.0.0.0')", "true"},
                {"isInNetEx('10.1.2.3', '10.0.0.0/8')", "true"},
                {"isInNetEx('192.0.2.1', '1.2.3.4/0')", "true"},
                {"isInNetEx('10.1.2.3', '10.0.0.0/33')", "false"},
                {"isInNetEx('10.1.2.3', '10.0.0.0')", "false"},
                {"isInNetEx('10.1.2.3', '2001:db8::/32')", "false"},
                {"isInNetEx('net10.example', '10.20.30.0/24')", "true"},
                {"convert_addr('300.1.1.1')", "0"},
                {"convert_addr('255.255.255.255')", "4294967295"},
                {"convert_addr('010.000.0.1')", "167772161"},
                {"convert_addr('1.2.3.4')", "16909060"},
                // Exactly four parts of one to three ASCII digits, each at most 255.
                {"convert_addr('1.2.3')", "0"},
                {"convert_addr('1.2.3.4.')", "0"},
                {"convert_addr('1..2.3')", "0"},
                {"convert_addr('1.2.3.4.5')", "0"},
                {"convert_addr('0001.2.3.4')", "0"},
                {"convert_addr('256.0.0.0')", "0"},
                {"convert_addr(' 1.2.3.4')", "0"},
                {"convert_addr('1.2.3.4 ')", "0"},
                {"convert_addr('1.2.3.-4')", "0"},
                {"convert_addr('1.2.3.\\u0664')", "0"},
                {"convert_addr('')", "0"},
                {"convert_addr(16909060)", "0"},
                {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0.')", "false"},
            });
}

TEST(PacHelpers, ShExpMatch) {
  FakeWorld w;
  Js js(w);
  check(js, {
                {"shExpMatch('a.b.c', '*.b.c')", "true"},
                {"shExpMatch('abc', 'a?c')", "true"},
                {"shExpMatch('a+b', 'a+b')", "true"},
                {"shExpMatch('A.B.C', '*.b.c')", "false"},
                {"shExpMatch('abc', 'a.c')", "false"},
                {"shExpMatch('a(b)|[c]^$\\\\', 'a(b)|[c]^$\\\\')", "true"},
                {"shExpMatch('a\\nb', 'a*b')", "false"},
                {"shExpMatch('a\\nb', 'a?b')", "false"},
                {"shExpMatch('a\\nb', 'a\\nb')", "true"},
                {"shExpMatch('', '*')", "true"},
                {"shExpMatch('x', '')", "false"},
                {"shExpMatch('\\ud83d\\ude00', '?' + '?')", "true"},
                {"shExpMatch('\\ud83d\\ude00', '?')", "false"},
                {"shExpMatch('http://a.example/x', 'http://*.example/*')", "true"},
                {"shExpMatch(12, '1?')", "true"},
            });
}

TEST(PacHelpers, TimeFunctions) {
  ::setenv("TZ", "UTC-3", 1);  // local time three hours ahead of UTC, no DST
  ::tzset();
  FakeWorld w;
  Js js(w);
  auto at = [&](sys_days d, seconds s) { w.wall = d + s; };
  at(2030y / May / 3, 12h);  // Friday 12:00 UTC, 15:00 local
  check(js, {
                {"weekdayRange('FRI', 'MON')", "true"},
                {"weekdayRange('fri')", "true"},
                {"weekdayRange('SAT', 'gmt')", "false"},
                {"weekdayRange('TUE', 'THU')", "false"},
                {"weekdayRange()", "false"},
                {"timeRange(15)", "true"},
                {"timeRange(12, 'GMT')", "true"},
                {"timeRange(9, 0, 17, 30)", "true"},
                {"timeRange(1, 2, 3)", "false"},
                {"timeRange()", "false"},
                {"dateRange(2030)", "true"},
                {"dateRange('MAY')", "true"},
                {"dateRange(1, 15)", "true"},
                {"dateRange('DEC', 'FEB')", "false"},
                {"dateRange(1, 'MAY', 2030, 2, 'MAY', 2030)", "false"},
                {"dateRange(3, 'MAY', 2030, 3, 'MAY', 2030, 'GMT')", "true"},
                {"dateRange(1, 2, 3)", "false"},
            });
  at(2030y / May / 4, 20h + 30min);  // Saturday 20:30 UTC, Saturday 23:30 local
  check(js, {{"weekdayRange('FRI', 'MON')", "true"}, {"timeRange(22, 2)", "true"}, {"timeRange(22, 2, 'GMT')", "false"}});
  at(2030y / May / 5, 23h + 59min + 59s);  // Monday 02:59:59 local
  check(js, {{"weekdayRange('FRI', 'MON')", "true"}, {"timeRange(22, 2)", "true"}});
  at(2030y / May / 6, 0h);  // Monday 03:00 local
  check(js, {{"timeRange(22, 2)", "false"}, {"timeRange(9, 0, 17, 30)", "false"}});
  at(2030y / May / 7, 14h + 30min + 59s);  // Tuesday 17:30:59 local
  check(js, {{"weekdayRange('FRI', 'MON')", "false"}, {"timeRange(9, 0, 17, 30)", "true"}});
  at(2031y / January / 10, 0h);
  check(js, {{"dateRange('DEC', 'FEB')", "true"}, {"dateRange(1, 15)", "true"}, {"dateRange(2030)", "false"}});
  at(2031y / January / 20, 0h);
  check(js, {{"dateRange(1, 15)", "false"}});
  ::unsetenv("TZ");
  ::tzset();
}

TEST(PacHelpers, DnsCacheKeysAgesAndBound) {
  FakeWorld w;
  Js js(w);
  js("dnsResolve('v4.example')");
  js("dnsResolve(' V4.EXAMPLE\\u00a0')");
  js("dnsResolveEx('v4.example')");
  js("dnsResolve('::1')");
  EXPECT_EQ(w.lookups, (std::vector<std::string>{"v4.example", "v4.example"}));  // ex false, ex true
  js("dnsResolve('missing.example')");
  js("dnsResolve('missing.example')");
  EXPECT_EQ(w.lookups.size(), 3u);  // a null answer is cached too
  w.now += 299s;
  js("dnsResolve('v4.example')");
  EXPECT_EQ(w.lookups.size(), 3u);
  w.now += 1s;
  js("dnsResolve('v4.example')");
  EXPECT_EQ(w.lookups.size(), 4u);
  EXPECT_EQ(js.helpers().dns_cache_size(), 3u);
  for (int i = js.helpers().dns_cache_size(); i < 512; ++i) js.helpers().resolve("n" + std::to_string(i), false);
  EXPECT_EQ(js.helpers().dns_cache_size(), 512u);
  js.helpers().resolve("one-more", false);
  EXPECT_EQ(js.helpers().dns_cache_size(), 1u);
}

TEST(PacHelpers, MyIpFallsBackAndIsCached) {
  FakeWorld w;
  w.local = std::nullopt;
  Js js(w);
  EXPECT_EQ(js("myIpAddress()"), "\"127.0.0.1\"");
  EXPECT_EQ(w.probes, (std::vector<std::string>{"192.0.2.1:9", "10.255.255.255:9"}));
  w.local = "192.0.2.50";
  w.now += 299s;
  EXPECT_EQ(js("myIpAddress()"), "\"127.0.0.1\"");
  w.now += 1s;
  EXPECT_EQ(js("myIpAddress()"), "\"192.0.2.50\"");
  EXPECT_EQ(w.probes.size(), 3u);
}

TEST(PacHelpers, NativesCheckTheirArguments) {
  FakeWorld w;
  Js js(w);
  for (const char* bad : {"__pacResolve('a')", "__pacResolve(1, false)", "__pacResolve('a', 'x')", "__pacLog()",
                          "__pacLog(5)", "__pacShExpMatch('a')", "__pacEndsWithNoCase('a', 1)",
                          "sortIpAddressList('1.2.3.4')"}) {
    EXPECT_EQ(js(bad).rfind("error: ", 0), 0u) << bad;
  }
  check(js, {{"__pacResolve.length", "2"}, {"__pacMyIp.length", "0"}, {"__pacLog.length", "1"}});
}

TEST(PacHelpers, AlertLogsTheTextCut) {
  test::LogCapture logs;
  FakeWorld w;
  Js js(w);
  js("alert({ toString: function () { return new Array(400).join('z'); } })");
  js("alert('hello')");
  const auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "PAC: " + std::string(300, 'z'));
  EXPECT_EQ(msgs[1], "PAC: hello");
  EXPECT_EQ(logs.records()[1].target, "zelvane::net");
}

TEST(PacHelpers, ScriptAlertingWithoutEndKeepsTheLogAndItsHistory) {
  test::TempDir dir;
  test::InstalledFileLog file_log(dir.path() / "logs");
  FakeWorld w;
  Js js(w);
  // A script served through WPAD, say, that alerts 20,000 times on every
  // evaluation, for ten minutes.
  ASSERT_EQ(js("(function () { var junk = new Array(401).join('\\x01');"
               " globalThis.flood = function () { for (var i = 0; i < 20000; ++i) alert(junk + i); return 1; };"
               " return 1; })()"),
            "1");
  for (int minute = 0; minute <= 10; ++minute) {
    ASSERT_EQ(js("flood()"), "1");
    w.now += 60s;
  }
  file_log.expect_history_and_bound();
  const auto pac = file_log.lines_with("zelvane::net: PAC: ");
  ASSERT_EQ(pac.size(), 11u + 2u * 10u);
  std::string ones;
  for (int i = 0; i < 300; ++i) ones += "\\x01";
  EXPECT_TRUE(pac[0].ends_with("PAC: " + ones)) << pac[0].substr(0, 120);
  EXPECT_TRUE(pac[10].ends_with("PAC: çok sık; benzer kayıtlar bir süre yalnızca sayılacak")) << pac[10];
  EXPECT_TRUE(pac[11].ends_with("PAC: son 60 saniyede 19990 benzer kayıt yazılmadı")) << pac[11];
  EXPECT_TRUE(pac[12].ends_with("PAC: " + ones));
  EXPECT_TRUE(pac.back().ends_with("PAC: " + ones));
  EXPECT_TRUE(pac[pac.size() - 2].ends_with("PAC: son 60 saniyede 19999 benzer kayıt yazılmadı"));
}

TEST(ShExpMatchNative, GivesUpAtTheDeadline) {
  const std::u16string str(200000, u'a');
  std::u16string pat;
  for (int i = 0; i < 2000; ++i) pat += u"*a";
  pat += u"b";
  EXPECT_EQ(sh_exp_match(str, pat, [] { return true; }), std::nullopt);
  EXPECT_EQ(sh_exp_match(u"aaab", u"*a*a*b"), true);
}

}  // namespace
}  // namespace zelvane::net::pac
