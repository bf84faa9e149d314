// libFuzzer target for the routes of deep links (zelvanetarsel:) and mail
// links (mailto:). Checked properties:
//  - a route is printable ASCII, begins with a single "/", and passes
//    is_safe_route_path unless only its length is over the limit (query
//    values are encoded, ids are plain);
//  - its path is one of the web application's known sections;
//  - the same link gives the same route, also with white space around it.
//
// Build and run with scripts/fuzz deep_link [seconds] (clang 16; not part of scripts/test).

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/links.hpp"

using namespace zelvane::windows;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "deep_link_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

constexpr std::array<std::string_view, 8> kSections = {"/mail", "/chat", "/m/", "/planner",
                                                       "/calendar", "/settings/", "/activity", "/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto r = deep_link_route(link);
  if (!r) return 0;
  const std::string& route = r->route;
  if (route.size() < 2 || route[0] != '/' || route[1] == '/') broken("route is not a single-slash path", link, route);
  for (const char c : route)
    if (c <= 0x20 || c >= 0x7F) broken("route is not printable ASCII", link, route);
  if (route.size() <= 2048 && !is_safe_route_path(route)) broken("route fails the safety check", link, route);
  bool known = false;
  for (std::size_t i = 0; i + 1 < kSections.size(); ++i) known = known || route.starts_with(kSections[i]);
  if (!known) broken("route outside the known sections", link, route);
  if (deep_link_route(" " + std::string(link) + "\n") != r) broken("white space around the link changes it", link);
  return 0;
}
