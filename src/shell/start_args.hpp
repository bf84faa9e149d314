#pragma once
// What the command line gives the start-up: the start-hidden flag and the
// office documents to open. A second start's arguments go through the same
// document rule.
//
// Threading: pure apart from examining the file system; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::shell {

inline constexpr std::size_t MAX_START_FILES = 10;
inline constexpr std::string_view kHiddenFlag = "--hidden";

struct StartArgs {
  std::vector<std::string> files;  // existing office documents, command-line order
  bool hidden = false;
};

// True when one argument, the program's own path included, is exactly "--hidden".
bool hidden_flag(const std::vector<std::string>& args);

// The existing office documents named after the program's own path: plain
// paths (relative ones stay relative) or "file://" URLs, without duplicates,
// at most MAX_START_FILES; flags, deep links and mailto: links are skipped.
std::vector<std::string> document_args(const std::vector<std::string>& args);

StartArgs start_args(const std::vector<std::string>& args);

// Path equality component by component: repeated separators, "." components
// after the first and a trailing separator make no difference; case does.
bool same_path(std::string_view a, std::string_view b);

}  // namespace zelvane::shell
