// libFuzzer target for the ignore-rule glob matcher. The input is
// "pattern\0text" (no zero byte: the input is both). Checked properties:
//  - the matcher ends and never reads outside either string (ASan);
//  - a pattern without "*" and "?" matches exactly the text equal to it;
//  - "**" matches every text, "*" every text without "/";
//  - a "?" in place of any byte but "/" still matches the text;
//  - compiling the pattern as a rule and testing the text never fails.
//
// Build and run (clang 16; not part of scripts/test):
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DZT_BUILD_FUZZ=ON \
//       -DZT_BUILD_TESTS=OFF -DZT_BUILD_BENCH=OFF
//   cmake --build build/fuzz --target glob_fuzz
//   build/fuzz/fuzz/glob_fuzz -max_total_time=60 -max_len=512 build/fuzz/corpus/glob

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/local/ignore.hpp"

using namespace zelvane::sync;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "glob_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto zero = input.find('\0');
  const std::string_view pattern = input.substr(0, zero);
  const std::string_view text = zero == std::string_view::npos ? input : input.substr(zero + 1);

  const bool matched = glob_match(pattern, text);

  if (pattern.find_first_of("*?") == std::string_view::npos && matched != (pattern == text)) {
    broken("a literal pattern must match exactly itself", pattern, text);
  }
  if (!glob_match("**", text)) broken("** must match everything", "**", text);
  if (glob_match("*", text) != (text.find('/') == std::string_view::npos)) broken("* and slashes", "*", text);

  if (!text.empty() && text.find_first_of("*?") == std::string_view::npos) {
    std::string wild(text);
    for (char& c : wild) {
      if (c != '/') {
        c = '?';
        break;
      }
    }
    if (!glob_match(wild, text)) broken("a ? for one byte must still match", wild, text);
  }

  if (auto rule = parse_ignore_rule(pattern); rule && !text.empty()) {
    (void)is_ignored({*rule}, text, (size & 1) != 0);
  }
  return 0;
}
