/*
 * Turns a pattern text into a rule and tests relative paths against a list of them. Parsing strips
 * the outer slashes but keeps their meaning as flags. Pattern and path both go through lower_full,
 * so the byte-wise matcher ignores case. The first match decides.
 */
#include "sync/local/ignore.hpp"

#include "sync/local/unicode.hpp"

namespace zelvane::sync {

namespace {
constexpr std::size_t kMaxPatternBytes = 200;
}

std::optional<IgnoreRule> parse_ignore_rule(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > kMaxPatternBytes || t.front() == '#') return std::nullopt;
  IgnoreRule rule;
  rule.dir_only = t.back() == '/';
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  while (t.starts_with("./")) t.remove_prefix(2);
  // Asked after the trailing slashes go, or "build/" would count as anchored, and before the
  // leading ones go, or "/build" would lose its mark.
  rule.anchored = t.find('/') != std::string_view::npos && !t.starts_with("**/");
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  rule.pattern = lower_full(t);
  return rule;
}

bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view rel_path, bool is_dir) {
  if (rules.empty()) return false;  // most pairs: no lower-cased copy per scanned item
  const std::string path = lower_full(rel_path);
  const auto slash = path.rfind('/');
  const std::string_view whole = path;
  const std::string_view last = slash == std::string::npos ? whole : whole.substr(slash + 1);
  for (const IgnoreRule& rule : rules) {
    if (rule.dir_only && !is_dir) continue;
    // "/build" is stored as "build", so only the flag keeps it from matching "src/build"; "*.o"
    // sees just the last name.
    const bool full = rule.anchored || rule.pattern.find('/') != std::string::npos;
    if (glob_match(rule.pattern, full ? whole : last)) return true;
  }
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t p = 0, t = 0;
  std::size_t s = kNone, m = 0, cont = 0;
  bool double_star = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      double_star = p + 1 < pattern.size() && pattern[p + 1] == '*';
      if (!double_star) {
        cont = p + 1;
      } else if (p + 2 < pattern.size() && pattern[p + 2] == '/') {
        cont = p + 3;
      } else {
        cont = p + 2;
      }
      // Remembers the star, its run still empty; a later mismatch lengthens the run by one byte
      // and retries: "a*c" on "abc" first tries "c" at "b", then at "c".
      s = p;
      m = t;
      p = cont;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == text[t] || (pattern[p] == '?' && text[t] != '/'))) {
      ++p;
      ++t;
      continue;
    }
    if (s == kNone) return false;
    if (double_star) {
      ++m;
      p = cont;
      t = m;
    } else {
      if (text[m] == '/') return false;
      ++m;
      p = s + 1;
      t = m;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the stars means the text ended too early.
  return p == pattern.size();
}

}  // namespace zelvane::sync
