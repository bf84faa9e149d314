// libFuzzer target for the URL module. The first byte picks a mode: with bit 0
// set, the rest is "base\0input" and the input is resolved against the base.
// Checked properties:
//  - a parsed URL's serialisation parses again to the same record and text;
//  - the serialisation is printable ASCII;
//  - same_origin(u, u) holds exactly when u has a tuple origin;
//  - a file URL's local path converts back to a URL naming the same path;
//  - form data survives build_query -> parse_form_urlencoded.
//
// Build and run with scripts/fuzz [seconds] (clang 16; not part of scripts/test), or:
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DZT_BUILD_FUZZ=ON \
//       -DZT_BUILD_TESTS=OFF -DZT_BUILD_BENCH=OFF
//   cmake --build build/fuzz --target url_fuzz
//   build/fuzz/fuzz/url_fuzz -max_total_time=60 -dict=fuzz/url.dict build/fuzz/corpus fuzz/corpus/url

#include "core/url.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace zelvane::core;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "url_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

void check_url(const Url& u) {
  const std::string href = u.href();
  for (const char c : href)
    if (c < 0x20 || c > 0x7E) broken("serialisation is not printable ASCII", href);

  const auto again = parse_url(href);
  if (!again) broken("serialisation does not parse", href, again.error().text());
  if (!(*again == u)) broken("reparse changed the record", href, again->href());
  if (again->href() != href) broken("reparse changed the text", href, again->href());

  if (same_origin(u, *again) != (u.origin() != "null")) broken("same_origin disagrees with origin()", href);

  if (u.scheme == "file") {
    const auto path = path_from_file_url(u);
    if (path) {
      const auto back = file_url_from_path(*path);
      if (!back) broken("local path does not convert back", href, path->native());
      const auto path2 = path_from_file_url(*back);
      if (!path2 || *path2 != *path) broken("file path round trip", path->native(), back->href());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool with_base = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (with_base) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return 0;
    const auto base = parse_url(rest.substr(0, nul));
    if (!base) return 0;
    check_url(*base);
    const auto u = parse_url(rest.substr(nul + 1), &*base);
    if (u) check_url(*u);
    return 0;
  }

  const auto u = parse_url(rest);
  if (u) check_url(*u);

  const auto pairs = parse_form_urlencoded(rest);
  const std::string query = build_query(pairs);
  if (parse_form_urlencoded(query) != pairs) broken("form round trip", rest, query);
  return 0;
}
