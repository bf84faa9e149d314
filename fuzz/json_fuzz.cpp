// libFuzzer target for the strict JSON reader. The first byte picks what the
// rest is read as: a free value (core::json::parse), the settings file, or
// the managed configuration. Checked properties:
//  - a value that parses is written compactly and pretty, and both texts
//    parse again to the same value (the writer never produces what the
//    reader refuses);
//  - a settings file that reads is written and read again to the same
//    record; the managed file reads the same way twice;
//  - reading never throws (an exception would cross the module edge).
//
// Build and run with scripts/fuzz json [seconds] (clang 16; not part of scripts/test).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/managed.hpp"
#include "core/settings.hpp"

using namespace zelvane::core;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "json_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_value(std::string_view input) {
  const auto v = json::parse(input);
  if (!v) return;
  const std::string compact = json::dump_compact(*v);
  const auto again = json::parse(compact);
  if (!again) broken("compact form does not parse", compact, again.error().text());
  if (*again != *v) broken("compact form reads back differently", input, compact);
  const std::string pretty = json::dump_pretty(*v);
  const auto pretty_again = json::parse(pretty);
  if (!pretty_again || *pretty_again != *v) broken("pretty form reads back differently", input, pretty);
}

void check_settings(std::string_view input) {
  const auto s = read_settings(input);
  if (!s) return;
  const std::string text = write_settings(*s);
  const auto again = read_settings(text);
  if (!again) broken("written settings do not read", text, again.error().text());
  if (!(*again == *s)) broken("settings read back differently", input, text);
}

void check_managed(std::string_view input) {
  // The managed file has no writer: reading must end, never throw, and
  // agree with itself.
  const auto a = read_managed(input);
  const auto b = read_managed(input);
  if (a.has_value() != b.has_value() || (a && !(*a == *b))) broken("managed reading is not repeatable", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: check_value(rest); break;
    case 1: check_settings(rest); break;
    default: check_managed(rest); break;
  }
  return 0;
}
