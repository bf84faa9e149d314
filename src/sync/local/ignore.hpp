#pragma once
// Ignore rules of a sync pair: compiling a pattern text, testing a relative
// path against a pair's rule list, and the glob matcher behind both.
//
// Threading: pure functions on values; a rule list may be shared read-only by
// any number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::sync {

struct IgnoreRule {
  std::string pattern;  // cleaned and lower-cased; may be empty (matches nothing)
  bool dir_only = false;
  bool anchored = false;

  bool operator==(const IgnoreRule&) const = default;
};

// Nothing for a blank, comment or over-long (> 200 bytes) text.
std::optional<IgnoreRule> parse_ignore_rule(std::string_view text);

// rel_path: '/'-joined, no leading or trailing slash, never empty.
bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view rel_path, bool is_dir);

// Byte-wise glob: "?" one byte but "/", "*" a run without "/", "**" any run;
// "**/" also matches where the text has no slash.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

}  // namespace zelvane::sync
