/*
 * Gives a PAC script its standard functions: native callbacks registered as Duktape globals, and a
 * JavaScript prelude that wraps them. install_pac_helpers stores the PacHelpers pointer in the
 * engine, then defines the natives, then evaluates the prelude, whose functions call those
 * natives. A native checks its arguments on the Duktape stack, leaves the C++ work to a noexcept
 * function and pushes the result once the temporaries are gone. DNS answers and the local address
 * are cached in PacHelpers for kCacheFresh, failed lookups included.
 */
#include "net/pac/helpers.hpp"

#include <arpa/inet.h>
#include <duktape.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/text.hpp"
#include "net/pac/text.hpp"

namespace zelvane::net::pac {

// ES5, strict: the engine parses nothing newer. Everything it defines is an
// ordinary global that a script may read or replace.
const std::string_view PAC_PRELUDE = R"js(
var __pacDays = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var __pacMonths = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];

function isPlainHostName(host) { return String(host).indexOf(".") < 0; }

function dnsDomainIs(host, domain) {
  var h = String(host), d = String(domain), r = __pacEndsWithNoCase(h, d);
  if (r !== null) return r;
  h = h.toLowerCase();
  d = d.toLowerCase();
  return h.length >= d.length && h.substring(h.length - d.length) === d;
}

function localHostOrDomainIs(host, hostdom) {
  var h = String(host).toLowerCase(), d = String(hostdom).toLowerCase();
  if (h === d) return true;
  return h.indexOf(".") < 0 && d.substring(0, h.length + 1) === h + ".";
}

function dnsResolve(host) { return __pacResolve(String(host), false); }
function dnsResolveEx(host) { var r = __pacResolve(String(host), true); return r === null ? "" : r; }
function isResolvable(host) { return __pacResolve(String(host), false) !== null; }
function isResolvableEx(host) { return __pacResolve(String(host), true) !== null; }
function myIpAddress() { return __pacMyIp(); }
function myIpAddressEx() { return __pacMyIp(); }
function dnsDomainLevels(host) { return String(host).split(".").length - 1; }

function __pacIp4(s) { return __pacParseIp4(String(s)); }

function convert_addr(ip) { var v = __pacIp4(ip); return v === null ? 0 : v; }

function isInNet(host, pattern, mask) {
  var ip = __pacIp4(host);
  if (ip === null) {
    var r = __pacResolve(String(host), false);
    if (r === null) return false;
    ip = __pacIp4(r);
    if (ip === null) return false;
  }
  var p = __pacIp4(pattern), m = __pacIp4(mask);
  if (p === null || m === null) return false;
  return ((ip & m) >>> 0) === ((p & m) >>> 0);
}

function isInNetEx(host, prefix) {
  var parts = String(prefix).split("/");
  if (parts.length !== 2) return false;
  var bits = Number(parts[1]);
  if (!(bits >= 0 && bits <= 32)) return false;
  var mask = bits === 0 ? 0 : ((-1 << (32 - bits)) >>> 0);
  var ip = __pacIp4(host);
  if (ip === null) {
    var r = __pacResolve(String(host), false);
    if (r === null) return false;
    ip = __pacIp4(r);
    if (ip === null) return false;
  }
  var p = __pacIp4(parts[0]);
  if (p === null) return false;
  return ((ip & mask) >>> 0) === ((p & mask) >>> 0);
}

function shExpMatch(str, pat) { return __pacShExpMatch(String(str), String(pat)); }

function __pacArgs(args) {
  var list = Array.prototype.slice.call(args), gmt = false;
  if (list.length > 0 && list[list.length - 1] === "GMT") { list.pop(); gmt = true; }
  return { args: list, gmt: gmt };
}

function weekdayRange() {
  var a = __pacArgs(arguments), l = a.args;
  if (l.length < 1) return false;
  var s = __pacDays.indexOf(String(l[0]).toUpperCase());
  if (s < 0) return false;
  var d = new Date(), today = a.gmt ? d.getUTCDay() : d.getDay();
  if (l.length === 1) return today === s;
  var e = __pacDays.indexOf(String(l[1]).toUpperCase());
  if (e < 0) return false;
  return s <= e ? (s <= today && today <= e) : (today >= s || today <= e);
}

function timeRange() {
  var a = __pacArgs(arguments), n = [], d = new Date(), i;
  for (i = 0; i < a.args.length; i++) n.push(Number(a.args[i]));
  var h = a.gmt ? d.getUTCHours() : d.getHours();
  var now = h * 3600 + (a.gmt ? d.getUTCMinutes() : d.getMinutes()) * 60 + (a.gmt ? d.getUTCSeconds() : d.getSeconds());
  var from, to;
  if (n.length === 1) return h === n[0];
  if (n.length === 2) { from = n[0] * 3600; to = n[1] * 3600 + 3599; }
  else if (n.length === 4) { from = n[0] * 3600 + n[1] * 60; to = n[2] * 3600 + n[3] * 60 + 59; }
  else if (n.length === 6) { from = n[0] * 3600 + n[1] * 60 + n[2]; to = n[3] * 3600 + n[4] * 60 + n[5]; }
  else return false;
  return from <= to ? (from <= now && now <= to) : (now >= from || now <= to);
}

function dateRange() {
  var a = __pacArgs(arguments), l = a.args, dt = new Date(), pairs = [], i;
  var cur = {
    d: a.gmt ? dt.getUTCDate() : dt.getDate(),
    m: a.gmt ? dt.getUTCMonth() : dt.getMonth(),
    y: a.gmt ? dt.getUTCFullYear() : dt.getFullYear()
  };
  for (i = 0; i < l.length; i++) {
    var mi = __pacMonths.indexOf(String(l[i]).toUpperCase());
    if (mi >= 0) { pairs.push(["m", mi]); }
    else { var v = Number(l[i]); pairs.push([v > 31 ? "y" : "d", v]); }
  }
  if (pairs.length === 1) return cur[pairs[0][0]] === pairs[0][1];
  if (pairs.length === 0 || pairs.length % 2 === 1) return false;
  function key(list, current) {
    var k = { y: 0, m: 0, d: 0 };
    for (var j = 0; j < list.length; j++) k[list[j][0]] = current ? cur[list[j][0]] : list[j][1];
    return 10000 * k.y + 100 * k.m + k.d;
  }
  var half = pairs.length / 2, first = pairs.slice(0, half), second = pairs.slice(half);
  var from = key(first, false), to = key(second, false), now = key(first, true);
  return from <= to ? (from <= now && now <= to) : (now >= from || now <= to);
}

function alert(m) { __pacLog(String(m)); }
)js";

namespace {

// Counted in bytes after trimming and lower-casing; resolve gives no answer for a longer name and
// does not ask the resolver.
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kLogChars = 300;

// The line terminators of ECMAScript, which a "." in a regular expression does not match either.
bool is_line_terminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// Strict dotted-quad: four parts of one to three digits, at most 255, no
// leading zero except "0" itself.
bool strict_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    // The loop below reads up to four digits, one more than allowed, so that "1234" yields len 4
    // and fails here. The cap also keeps value below 10000, far from overflow.
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    // The text may end only after a part: with a trailing dot the next pass finds len 0 and fails.
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Recognises a host that is already an address, so that resolve can answer without cache or
// resolver. Brackets are stripped first, since inet_pton does not accept them. IPv4 text comes
// back as it is, while IPv6 text is rewritten by inet_ntop, so different spellings of one address
// give the same answer.
std::optional<std::string> ip_literal(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(h);
  if (strict_ipv4(h)) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) return text;
  }
  in6_addr a6{};
  // A "%" introduces a zone, the name of a local interface; such text is not taken as a literal
  // and goes on as a name.
  if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a6, buf, sizeof buf) != nullptr) return std::string(buf);
  }
  return std::nullopt;
}

// The first kLogChars characters of an engine string, read from no more of
// it than they can take (a surrogate pair is six bytes there).
std::string alert_text(std::string_view engine_text) {
  // Reading 6 * 301 = 1806 bytes leaves room for 301 whole characters before the cut, so a
  // character that substr splits cannot be among the 300 kept.
  return core::utf8_prefix(engine_to_utf8(engine_text.substr(0, 6 * (kLogChars + 1))), kLogChars);
}

// Null when the context has no Engine or the engine has no user pointer, as after a failed
// install; the natives then use a fallback. The cast is right only while the pointer set by
// install_pac_helpers is the one the engine holds.
PacHelpers* helpers_of(duk_context* ctx) {
  Engine* e = Engine::from(ctx);
  return e != nullptr ? static_cast<PacHelpers*>(e->user()) : nullptr;
}

// Natives. An engine error unwinds through these frames without running
// destructors, so the throwing engine calls happen only while no C++ object
// is alive here; results travel through PacHelpers::scratch.

bool resolve_into_scratch(PacHelpers& h, const char* s, std::size_t len, bool ex) noexcept {
  // A C++ exception must not travel through the engine's C frames. A throwing resolver or a failed
  // allocation therefore counts as no answer, which the script sees as null.
  try {
    auto answer = h.resolve(engine_to_utf8(std::string_view(s, len)), ex);
    if (!answer) return false;
    h.scratch = std::move(*answer);
    return true;
  } catch (...) {
    return false;
  }
}

// The engine's string stays on the value stack during the lookup, which keeps s valid. The
// argument check may throw because no C++ object exists yet.
duk_ret_t native_resolve(duk_context* ctx) {
  if (duk_get_top(ctx) < 2 || !duk_is_string(ctx, 0) || !duk_is_boolean(ctx, 1)) {
    return duk_type_error(ctx, "__pacResolve: a string and a boolean are required");
  }
  PacHelpers* h = helpers_of(ctx);
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, 0, &len);
  if (h == nullptr || !resolve_into_scratch(*h, s, len, duk_get_boolean(ctx, 1) != 0)) {
    duk_push_null(ctx);
    return 1;
  }
  // This push can throw when memory runs out. The text belongs to PacHelpers, so nothing is lost
  // on that path, and the engine makes its own copy, so a later native may overwrite scratch.
  duk_push_lstring(ctx, h->scratch.data(), h->scratch.size());
  return 1;
}

// Turns an exception from my_ip into the loopback address, so that myIpAddress gives the script
// text rather than an error.
bool my_ip_into_scratch(PacHelpers& h) noexcept {
  try {
    h.scratch = h.my_ip();
  } catch (...) {
    h.scratch = "127.0.0.1";
  }
  return true;
}

// Reads no arguments. Without a PacHelpers it gives loopback, the same text my_ip settles on when
// neither probe finds an address.
duk_ret_t native_my_ip(duk_context* ctx) {
  PacHelpers* h = helpers_of(ctx);
  if (h == nullptr) {
    duk_push_string(ctx, "127.0.0.1");
    return 1;
  }
  my_ip_into_scratch(*h);
  duk_push_lstring(ctx, h->scratch.data(), h->scratch.size());
  return 1;
}

// A script can call alert without end, and any network can serve one: the
// lines are gated for the whole process, not per script or per load.
log::RecordGate& alert_gate() {
  // Allocated once and never destroyed, so the gate stays usable while other statics are torn down
  // at process exit.
  static auto* gate = new log::RecordGate(log::Level::Info, log::target::net, "PAC");
  return *gate;
}

// The level is tested first, so a disabled log costs no text conversion. Without a PacHelpers
// there is no PacEnv to ask for the time, and the gate gets the system clock instead. Exceptions
// end here: a lost log line must neither fail the script nor unwind through the engine.
void log_message(PacHelpers* h, const char* s, std::size_t len) noexcept {
  if (!log::enabled(log::Level::Info, log::target::net)) return;
  try {
    if (h != nullptr) {
      h->alert(std::string_view(s, len));
    } else if (alert_gate().admit(core::system_clock().steady_now())) {
      log::info(log::target::net, "PAC: {}", alert_text(std::string_view(s, len)));
    }
  } catch (...) {
  }
}

duk_ret_t native_log(duk_context* ctx) {
  if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0)) {
    return duk_type_error(ctx, "__pacLog: a string is required");
  }
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, 0, &len);
  log_message(helpers_of(ctx), s, len);
  // Zero results means that the script receives undefined.
  return 0;
}

// 1 match, 0 no match, -1 the deadline passed.
int glob_match(Engine* e, const char* s, std::size_t slen, const char* p, std::size_t plen) noexcept {
  try {
    // UTF-16 makes "?" count units as a JavaScript string does: a character outside the basic
    // plane takes two of them.
    const std::u16string str = engine_to_utf16(std::string_view(s, slen));
    const std::u16string pat = engine_to_utf16(std::string_view(p, plen));
    // With a null engine there is no deadline and the match runs to its end.
    const auto r = sh_exp_match(str, pat, [e] { return e != nullptr && e->past_deadline(); });
    if (!r) return -1;
    return *r ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

duk_ret_t native_sh_exp_match(duk_context* ctx) {
  if (duk_get_top(ctx) < 2 || !duk_is_string(ctx, 0) || !duk_is_string(ctx, 1)) {
    return duk_type_error(ctx, "__pacShExpMatch: two strings are required");
  }
  duk_size_t slen = 0;
  duk_size_t plen = 0;
  const char* s = duk_get_lstring(ctx, 0, &slen);
  const char* p = duk_get_lstring(ctx, 1, &plen);
  const int r = glob_match(Engine::from(ctx), s, slen, p, plen);
  // glob_match has returned, so its strings and vectors are already freed when this throws a
  // RangeError into the script.
  if (r < 0) return duk_range_error(ctx, "execution timeout");
  duk_push_boolean(ctx, r == 1);
  return 1;
}

// Scripts walk long domain lists with dnsDomainIs, one call per entry: two
// lower-cased copies per call made up most of a query's time. ASCII texts
// are compared in place; null leaves any other text to toLowerCase, whose
// Unicode rules the comparison keeps.
duk_ret_t native_ends_with_no_case(duk_context* ctx) {
  if (duk_get_top(ctx) < 2 || !duk_is_string(ctx, 0) || !duk_is_string(ctx, 1)) {
    return duk_type_error(ctx, "__pacEndsWithNoCase: two strings are required");
  }
  duk_size_t hlen = 0;
  duk_size_t dlen = 0;
  const auto* h = reinterpret_cast<const unsigned char*>(duk_get_lstring(ctx, 0, &hlen));
  const auto* d = reinterpret_cast<const unsigned char*>(duk_get_lstring(ctx, 1, &dlen));
  // ORing the bytes together leaves bit 7 set if either string holds a non-ASCII byte, so one test
  // after the loops decides for both.
  unsigned char high = 0;
  for (duk_size_t i = 0; i < hlen; ++i) high |= h[i];
  for (duk_size_t i = 0; i < dlen; ++i) high |= d[i];
  if (high & 0x80) {
    duk_push_null(ctx);
    return 1;
  }
  // Bit 0x20 separates the cases of an ASCII letter: 'A' 0x41 becomes 'a' 0x61. The range test is
  // needed because '[' 0x5B would otherwise equal '{' 0x7B.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  // A host shorter than the domain starts as no match and the loop never runs, so hlen - dlen
  // cannot wrap. For "a.CORP" and ".corp" the lengths are 6 and 5, and the comparison starts at
  // offset 1. An empty domain matches any ASCII host.
  bool match = hlen >= dlen;
  for (duk_size_t i = 0; match && i < dlen; ++i) match = lower(h[hlen - dlen + i]) == lower(d[i]);
  duk_push_boolean(ctx, match);
  return 1;
}

// isInNet reads three dotted quads per call, and scripts test long lists of
// ranges: split, a pattern per part and parseInt made up much of a query.
// Four parts of one to three ASCII digits, each at most 255, give the
// address as a number; anything else gives null.
duk_ret_t native_parse_ip4(duk_context* ctx) {
  if (duk_get_top(ctx) < 1 || !duk_is_string(ctx, 0)) {
    return duk_type_error(ctx, "__pacParseIp4: a string is required");
  }
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, 0, &len);
  std::uint32_t value = 0;
  int parts = 0;
  // The bound is i <= len so that text ending in a dot gets one more pass, where digits is 0 and
  // the result is null. An empty string fails the same way. Unlike strict_ipv4, this loop accepts
  // leading zeros and reads them as decimal: "010" is 10.
  for (duk_size_t i = 0; i <= len; ++parts) {
    duk_size_t digits = 0;
    unsigned part = 0;
    for (; i < len && s[i] >= '0' && s[i] <= '9' && digits < 4; ++i, ++digits) part = part * 10 + (s[i] - '0');
    const bool at_end = i == len;
    if (digits == 0 || digits > 3 || part > 255 || parts == 4 || (!at_end && s[i] != '.')) {
      duk_push_null(ctx);
      return 1;
    }
    // Moves the earlier parts up one byte. Parts 10, 0, 0, 1 take value through 10, 2560, 655360
    // and 167772161. Four parts at most 255 fit 32 bits exactly.
    value = value * 256 + part;
    if (at_end) {
      // The break skips the loop's own ++parts, so the last part is counted here.
      ++parts;
      break;
    }
    ++i;  // the dot
  }
  if (parts != 4) {
    duk_push_null(ctx);
    return 1;
  }
  // A double holds any unsigned 32-bit value exactly: four parts of 255 arrive as 4294967295, not
  // as a negative number. The prelude applies >>> 0 after masking to stay in the same unsigned
  // range.
  duk_push_number(ctx, static_cast<double>(value));
  return 1;
}

// length is what a script reads from the function's length property. It does not limit the
// arguments, because define_natives registers the functions with DUK_VARARGS.
struct NativeDef {
  const char* name;
  duk_c_function fn;
  int length;
};

// PAC_PRELUDE calls these globals by name, so renaming one here means renaming it there too.
constexpr NativeDef kNatives[] = {
    {"__pacResolve", native_resolve, 2},
    {"__pacMyIp", native_my_ip, 0},
    {"__pacLog", native_log, 1},
    {"__pacShExpMatch", native_sh_exp_match, 2},
    {"__pacEndsWithNoCase", native_ends_with_no_case, 2},
    {"__pacParseIp4", native_parse_ip4, 1},
};

duk_ret_t define_natives(duk_context* ctx, void*) {
  for (const NativeDef& n : kNatives) {
    // With DUK_VARARGS the stack holds just what the caller passed, without padding, which is why
    // the natives test duk_get_top before they read an index.
    duk_push_c_function(ctx, n.fn, DUK_VARARGS);
    duk_push_string(ctx, "length");
    duk_push_int(ctx, n.length);
    // The function sits at -3, under the key and the value, which this call pops. FORCE lets the
    // definition succeed even where the property could not be assigned normally.
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
    duk_put_global_string(ctx, n.name);
  }
  return 0;
}

// Carries eval_strict's arguments through safe_call's single pointer. It owns nothing; text and
// name have to live until the call returns.
struct Source {
  const char* data;
  std::size_t size;
  const char* name;
};

duk_ret_t eval_source(duk_context* ctx, void* udata) {
  const auto* src = static_cast<const Source*>(udata);
  duk_push_string(ctx, src->name);
  // Takes the file name from the stack top and leaves a function there. Without the eval flag the
  // text compiles as global code, so its function declarations become globals that later scripts
  // and the host can find. The value of the program itself is dropped after the call.
  duk_compile_lstring_filename(ctx, DUK_COMPILE_STRICT, src->data, src->size);
  duk_call(ctx, 0);
  duk_pop(ctx);
  return 0;
}

}  // namespace

std::optional<bool> sh_exp_match(std::u16string_view str, std::u16string_view pat,
                                 const std::function<bool()>& expired) {
  // A set of pattern positions, advanced one text unit at a time.
  const std::size_t m = pat.size();
  // mark[p] is the generation in which p last joined a set. A position therefore joins a set at
  // most once, which bounds the set at m + 1 entries, and no clearing is needed between text
  // units.
  std::vector<std::uint32_t> mark(m + 1, 0);
  std::vector<std::size_t> cur;
  std::vector<std::size_t> next;
  // Starts at 1 because 0 in mark stands for never added.
  std::uint32_t gen = 1;
  auto add = [&](std::vector<std::size_t>& set, std::size_t p) {
    // Epsilon moves: a "*" may match nothing.
    while (true) {
      // If p is already in, the positions its stars lead to were added with it, so the walk can
      // stop.
      if (mark[p] == gen) return;
      mark[p] = gen;
      set.push_back(p);
      if (p < m && pat[p] == u'*') {
        ++p;
        continue;
      }
      return;
    }
  };
  // For "*.com" the start set is {0, 1}. Reading "a.com" then gives {0, 1}, {0, 1, 2}, {0, 1, 3},
  // {0, 1, 4} and {0, 1, 5}; 5 is the pattern's length, so the text matches.
  add(cur, 0);
  std::size_t work = 0;
  for (const char16_t c : str) {
    ++gen;
    next.clear();
    const bool lt = is_line_terminator(c);
    for (const std::size_t p : cur) {
      // The pattern is used up here while text remains, so this position leads nowhere.
      if (p == m) continue;
      const char16_t q = pat[p];
      if (q == u'*') {
        // The star keeps its place to take more text, and add also enters the position after it,
        // where the star ends.
        if (!lt) add(next, p);
      } else if (q == u'?') {
        if (!lt) add(next, p + 1);
      } else if (q == c) {
        add(next, p + 1);
      }
    }
    cur.swap(next);
    if (cur.empty()) return false;
    // Counts positions rather than text units, so a long pattern reaches the deadline check after
    // fewer units. Asking once per 65536 steps or so keeps the cost of expired low and still
    // bounds the work between two checks.
    work += cur.size() + 1;
    if (work >= 65536) {
      work = 0;
      if (expired && expired()) return std::nullopt;
    }
  }
  // The end of the pattern counts only after the last text unit, which anchors the match at both
  // ends. Empty text matches "*" because the start set already holds the end position.
  for (const std::size_t p : cur) {
    if (p == m) return true;
  }
  return false;
}

// Blocks until the lookup ends. A failure gives an empty list, so callers cannot tell it from a
// name without addresses. The list's order is kept, since resolve picks the first IPv4 entry.
std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

// Connecting a UDP socket sends no packet: the kernel only picks a route and, with it, the source
// address that getsockname reads back. IPv4 only. The result is empty when target has no colon or
// no valid address, when a socket call fails, or when the local address is still unspecified.
std::optional<std::string> local_ip_via_udp(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string ip = target.substr(0, colon);
  const int port = std::atoi(target.c_str() + colon + 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  // The order matters: the socket is bound to the wildcard address, and connect is what replaces
  // it with a concrete one for getsockname to report.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_addr.s_addr != 0) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) result = std::string(buf);
  }
  ::close(fd);
  return result;
}

// Running this twice changes nothing, so build_pac_script can complete the environment to read
// wall_now and the PacHelpers constructor can complete it again.
PacEnv complete_pac_env(PacEnv env) {
  if (!env.resolve) env.resolve = system_resolve;
  if (!env.udp_probe) env.udp_probe = local_ip_via_udp;
  if (!env.now) env.now = [] { return std::chrono::steady_clock::now(); };
  if (!env.wall_now) env.wall_now = [] { return std::chrono::system_clock::now(); };
  return env;
}

// After this the functions in env_ are set, so the methods call them without checking.
PacHelpers::PacHelpers(PacEnv env) : env_(complete_pac_env(std::move(env))) {}

// Trimming and lower-casing come first, so that spellings of one name share a cache entry.
// Rejected names and literals return before the cache and take no room in it. An IPv6 literal is
// returned even when ex is false; looked-up names then give their first IPv4 address only.
std::optional<std::string> PacHelpers::resolve(std::string_view host, bool ex) {
  const std::string h = ascii_lower(trim_unicode(host));
  if (h.empty() || h.size() > kMaxHostBytes) return std::nullopt;
  if (auto literal = ip_literal(h)) return literal;
  const auto now = env_.now();
  // ex belongs to the key because the two modes can give different answers for one name.
  const auto key = std::make_pair(h, ex);
  if (auto it = dns_.find(key); it != dns_.end() && now - it->second.stored_at < kCacheFresh) {
    return it->second.answer;
  }
  std::optional<std::string> answer;
  for (const std::string& a : env_.resolve(h)) {
    const bool v6 = a.find(':') != std::string::npos;
    if (!ex) {
      if (!v6) {
        answer = a;
        break;
      }
      continue;
    }
    // Joins both families in resolver order, as in "first;second", with no separator at the end.
    answer = answer ? *answer + ";" + a : a;
  }
  // Emptying the whole map keeps it at 512 entries or fewer without tracking their age or use.
  if (dns_.size() >= kDnsCacheMax) dns_.clear();
  // A missing answer is stored too, so a failing name is not looked up again while the entry is
  // fresh. now was read before the lookup, so the lookup's own duration counts towards the age.
  dns_[key] = Entry{answer, now};
  return answer;
}

void PacHelpers::alert(std::string_view engine_text) {
  // A message below the log level returns before it reaches the gate shared by the process.
  if (!log::enabled(log::Level::Info, log::target::net) || !alert_gate().admit(env_.now())) return;
  log::info(log::target::net, "PAC: {}", alert_text(engine_text));
}

std::string PacHelpers::my_ip() {
  const auto now = env_.now();
  if (my_ip_ && now - my_ip_->second < kCacheFresh) return my_ip_->first;
  // The second target is a private address: a machine without a default route may still have a
  // route into that network. Loopback, used when both probes fail, is cached like a real result.
  std::optional<std::string> ip = env_.udp_probe("192.0.2.1:9");
  if (!ip) ip = env_.udp_probe("10.255.255.255:9");
  std::string text = ip ? *ip : std::string("127.0.0.1");
  my_ip_ = std::make_pair(text, now);
  return text;
}

core::Status eval_strict(Engine& engine, std::string_view text, const char* file_name) {
  Source src{text.data(), text.size(), file_name};
  switch (engine.safe_call(eval_source, &src, 0, 1)) {
    case CallStatus::Ok:
      duk_pop(engine.ctx());
      return {};
    // After a fatal error the engine's stack is not touched: no value is read and none is popped.
    case CallStatus::Fatal:
      return core::fail("fatal engine error");
    case CallStatus::Error:
      break;
  }
  // The text is copied out first, because popping may free the error value it comes from.
  std::string message = engine.js_error_text(-1);
  duk_pop(engine.ctx());
  return core::fail(std::move(message));
}

std::expected<std::unique_ptr<PacHelpers>, InstallFailure> install_pac_helpers(Engine& engine, PacEnv env) {
  auto helpers = std::make_unique<PacHelpers>(std::move(env));
  helpers->engine = &engine;
  // Set before the natives exist, since they reach their PacHelpers through this pointer.
  engine.set_user(helpers.get());
  const CallStatus rc = engine.safe_call(define_natives, nullptr, 0, 1);
  if (rc == CallStatus::Ok) duk_pop(engine.ctx());
  if (rc != CallStatus::Ok) {
    std::string text = rc == CallStatus::Fatal ? std::string("fatal engine error") : engine.describe(-1);
    if (rc == CallStatus::Error) duk_pop(engine.ctx());
    // helpers is destroyed on return, so the engine must not keep its address.
    engine.set_user(nullptr);
    return std::unexpected(InstallFailure{false, std::move(text)});
  }
  if (auto st = eval_strict(engine, PAC_PRELUDE, "pac-prelude.js"); !st) {
    engine.set_user(nullptr);
    return std::unexpected(InstallFailure{true, st.error().message});
  }
  // Moving the unique_ptr leaves the object where it is, so the engine's pointer stays valid.
  return helpers;
}

}  // namespace zelvane::net::pac
