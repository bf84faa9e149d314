/*
 * Loads a PAC script into an engine of its own and asks it which proxy a URL should use.
 * build_pac_script creates the engine, installs the helpers, evaluates the script and records
 * which entry function it defines. evaluate_pac calls that function and hands its text to
 * parse_pac_result, which turns the first usable entry into a proxy URL. Script code runs under
 * safe_call, with a deadline set beforehand for the load and for each query. An empty result from
 * evaluate_pac covers DIRECT, a failed call and an unusable answer alike.
 */
#include "net/pac/script.hpp"

#include <duktape.h>

#include <vector>

#include "core/log.hpp"
#include "net/pac/text.hpp"

namespace zelvane::net::pac {
namespace {

struct EntryProbe {
  bool ex = false;
  bool plain = false;
};

// A missing global is pushed as undefined, so each lookup is popped either way. It runs under
// safe_call because a script can define a global with a getter, and that getter may throw.
duk_ret_t probe_entries(duk_context* ctx, void* udata) {
  auto* p = static_cast<EntryProbe*>(udata);
  duk_get_global_string(ctx, "FindProxyForURLEx");
  p->ex = duk_is_function(ctx, -1) != 0;
  duk_pop(ctx);
  duk_get_global_string(ctx, "FindProxyForURL");
  p->plain = duk_is_function(ctx, -1) != 0;
  duk_pop(ctx);
  return 0;
}

// step records how far call_entry got: 3 while finding the function, 4 from pushing the arguments
// until the call ends, 5 when checking the result. It lives with the caller because an engine
// error abandons the callback's frame. The pointers are borrowed for the length of the call.
struct CallArgs {
  const char* entry;
  const std::string* url;
  const std::string* host;
  int step = 3;
};

duk_ret_t call_entry(duk_context* ctx, void* udata) {
  auto* a = static_cast<CallArgs*>(udata);
  a->step = 3;
  duk_get_global_string(ctx, a->entry);
  // Checked again although the probe found it, since the script can replace its own globals
  // between queries.
  if (!duk_is_function(ctx, -1)) return duk_type_error(ctx, "%s is not a function", a->entry);
  a->step = 4;
  duk_push_lstring(ctx, a->url->data(), a->url->size());
  duk_push_lstring(ctx, a->host->data(), a->host->size());
  duk_call(ctx, 2);
  a->step = 5;
  // The result is not converted: anything but a string becomes a TypeError that names the type.
  if (!duk_is_string(ctx, -1)) {
    const char* type = duk_is_null(ctx, -1) ? "null" : duk_is_undefined(ctx, -1) ? "undefined"
                       : duk_is_number(ctx, -1) ? "number" : duk_is_boolean(ctx, -1) ? "boolean" : "object";
    return duk_type_error(ctx, "result is %s, not a string", type);
  }
  return 1;
}

// Admits the characters of host names, ports and bracketed IPv6 addresses. This keeps "/", "@" and
// "?" out of the URL that parse_pac_result joins together. Only characters are checked, not their
// arrangement.
bool usable_address(std::string_view a) {
  if (a.empty()) return false;
  for (const char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits at Unicode White_Space, dropping empty words.
std::vector<std::string_view> words_of(std::string_view entry) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < entry.size()) {
    // Decode just enough to recognise the spaces; anything else is word text.
    std::size_t len = 1;
    char32_t cp = static_cast<unsigned char>(entry[i]);
    const auto b = static_cast<unsigned char>(entry[i]);
    // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space. The size tests keep a
    // sequence cut off at the end from reading past entry.
    if (b >= 0xC0 && b < 0xE0 && i + 1 < entry.size()) {
      cp = ((b & 0x1F) << 6) | (entry[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < entry.size()) {
      cp = ((b & 0x0F) << 12) | ((entry[i + 1] & 0x3F) << 6) | (entry[i + 2] & 0x3F);
      len = 3;
    }
    const bool space = is_unicode_space(cp);
    if (space && in_word) {
      words.push_back(entry.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  // A word that reaches the end of the entry has no space after it to close it.
  if (in_word) words.push_back(entry.substr(start));
  return words;
}

}  // namespace

std::string_view entry_name(PacEntry e) noexcept {
  return e == PacEntry::FindProxyForURLEx ? "FindProxyForURLEx" : "FindProxyForURL";
}

core::Result<std::unique_ptr<PacScript>> build_pac_script(std::string_view text, const PacLimits& limits,
                                                          PacEnv env) {
  // Completed here because Engine::create needs wall_now before the helpers take over env.
  env = complete_pac_env(std::move(env));
  auto engine = Engine::create(limits, env.wall_now);
  if (!engine) return std::unexpected(engine.error());
  auto script = std::make_unique<PacScript>();
  script->engine = std::move(*engine);
  Engine& e = *script->engine;
  // Set before any script text runs, so one load_budget covers the prelude, the script and the
  // probe.
  e.set_deadline(std::chrono::steady_clock::now() + limits.load_budget);

  auto helpers = install_pac_helpers(e, std::move(env));
  if (!helpers) {
    if (helpers.error().prelude) return core::fail("PAC yardımcıları: " + helpers.error().text);
    return core::fail(helpers.error().text);
  }
  // The engine holds only a raw pointer to the helpers, so the script keeps both together.
  script->helpers = std::move(*helpers);

  // The engine would read the text up to a NUL and could accept a cut script.
  if (text.find('\0') != std::string_view::npos) {
    return core::fail("PAC betiği: SyntaxError: NUL character in the script text");
  }
  if (auto st = eval_strict(e, text, "pac-script.js"); !st) return core::fail("PAC betiği: " + st.error().message);

  EntryProbe probe;
  const CallStatus probed = e.safe_call(probe_entries, &probe, 0, 1);
  if (probed == CallStatus::Ok) duk_pop(e.ctx());
  if (probed != CallStatus::Ok) {
    return core::fail("PAC betiği: " + (e.poisoned() ? std::string("fatal engine error") : [&] {
      std::string t = e.js_error_text(-1);
      duk_pop(e.ctx());
      return t;
    }()));
  }
  // FindProxyForURLEx wins when both are defined. The choice is made once and holds for later
  // queries.
  if (probe.ex) script->entry = PacEntry::FindProxyForURLEx;
  else if (probe.plain) script->entry = PacEntry::FindProxyForURL;
  else return core::fail("PAC betiğinde FindProxyForURL yok");
  return script;
}

// fatal is set to true on a fatal engine error and otherwise left alone, so the caller has to
// initialise it.
std::optional<std::string> evaluate_pac(PacScript* script, const std::string& url, const std::string& host,
                                        bool* fatal) {
  if (script == nullptr || !script->engine) return std::nullopt;
  Engine& e = *script->engine;
  e.set_deadline(std::chrono::steady_clock::now() + e.limits().request_budget);
  // Duktape needs a terminated name, and this copy must outlive args, which points into it.
  const std::string entry(entry_name(script->entry));
  CallArgs args{entry.c_str(), &url, &host};
  std::string failure;
  switch (e.safe_call(call_entry, &args, 0, 1)) {
    case CallStatus::Ok: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(e.ctx(), -1, &len);
      // Copied before the pop, because s points into the string on the engine's stack.
      const std::string result = engine_to_utf8(std::string_view(s != nullptr ? s : "", len));
      duk_pop(e.ctx());
      return parse_pac_result(result);
    }
    case CallStatus::Fatal:
      if (fatal != nullptr) *fatal = true;
      failure = "fatal engine error";
      break;
    case CallStatus::Error:
      failure = args.step == 3 ? e.describe(-1) : e.js_error_text(-1);
      duk_pop(e.ctx());
      break;
  }
  // Names the host but not the URL, whose path and query can hold private data.
  log::info(log::target::net, "PAC değerlendirme hatası ({}): {}", host, failure);
  return std::nullopt;
}

std::optional<std::string> parse_pac_result(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t semi = text.find(';', pos);
    const std::string_view entry = text.substr(pos, semi == std::string_view::npos ? text.npos : semi - pos);
    const auto words = words_of(entry);
    if (!words.empty()) {
      const std::string kind = [&] {
        std::string k(words[0]);
        for (char& c : k) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return k;
      }();
      // Words after the second are ignored. A proxy entry without a usable address is skipped and
      // the next one is tried.
      const bool has_address = words.size() >= 2 && usable_address(words[1]);
      if (kind == "DIRECT") return std::nullopt;
      if ((kind == "PROXY" || kind == "HTTP") && has_address) return "http://" + std::string(words[1]);
      if (kind == "HTTPS" && has_address) return "https://" + std::string(words[1]);
    }
    if (semi == std::string_view::npos) break;
    // After a trailing ";" pos equals the text's size, which find and substr accept; the last
    // entry is then empty and skipped.
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace zelvane::net::pac
