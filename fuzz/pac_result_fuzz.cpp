// libFuzzer target for the reader of FindProxyForURL answers
// ("PROXY p:8080; DIRECT"). Checked properties:
//  - the result is none (direct) or "http://" / "https://" followed by one
//    address made of host and port characters, taken from the input;
//  - the result's own answer form ("PROXY a" / "HTTPS a") reads back to it;
//  - an answer that begins with "DIRECT;" is direct whatever follows.
//
// Build and run with scripts/fuzz pac_result [seconds] (clang 16; not part of scripts/test).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/pac/script.hpp"

using zelvane::net::pac::parse_pac_result;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "pac_result_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

bool address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto r = parse_pac_result(input);
  if (r) {
    const bool https = r->starts_with("https://");
    if (!https && !r->starts_with("http://")) broken("proxy URL of another scheme", input, *r);
    const std::string_view address = std::string_view(*r).substr(https ? 8 : 7);
    if (address.empty()) broken("empty proxy address", input, *r);
    for (const char c : address)
      if (!address_char(c)) broken("proxy address holds a foreign character", input, *r);
    if (input.find(address) == std::string_view::npos) broken("proxy address not from the answer", input, *r);
    const std::string own = (https ? "HTTPS " : "PROXY ") + std::string(address);
    if (parse_pac_result(own) != r) broken("answer form does not read back", own, *r);
  }
  const std::string direct_first = "DIRECT;" + std::string(input);
  if (parse_pac_result(direct_first)) broken("DIRECT first was not direct", direct_first);
  return 0;
}
