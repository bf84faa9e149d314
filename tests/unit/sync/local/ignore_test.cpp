/*
 * Checks the glob matcher alone, then the ignore rules built on it. A rule's text is parsed into a
 * lower-cased pattern with two flags, one for folders only and one for the root only, and a path
 * is then tested against the whole list. Matching a path therefore depends on both its letters and
 * whether it is a folder.
 */
#include "sync/local/ignore.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::sync {
namespace {

TEST(GlobMatch, WorkedExamples) {
  struct Case {
    const char* pattern;
    const char* text;
    bool result;
  };
  const Case cases[] = {
      {"*.tmp", "x.tmp", true},      {"*.tmp", "a/x.tmp", false},      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false}, {"**/foo", "foo", true}, {"**/foo", "a/b/foo", true},
      {"**/foo", "afoo", true},      {"a/**/b", "a/b", true},          {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},       {"a/**", "a", false},             {"foo*", "foo/bar", false},
      {"f?o", "fxo", true},          {"f?o", "f/o", false},            {"*a*b", "xaxb", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.result) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobMatch, BytesAndEmptyTexts) {
  EXPECT_FALSE(glob_match("?", "\xC3\xBC"));  // ü is two bytes
  EXPECT_TRUE(glob_match("??", "\xC3\xBC"));
  EXPECT_TRUE(glob_match("", ""));
  EXPECT_TRUE(glob_match("**", ""));
  EXPECT_FALSE(glob_match("", "a"));
  EXPECT_FALSE(glob_match("?", ""));
}

// Texts that give no rule are left out silently, so the result can be shorter than the list.
std::vector<IgnoreRule> compile(std::initializer_list<const char*> texts) {
  std::vector<IgnoreRule> rules;
  for (const char* t : texts) {
    if (auto r = parse_ignore_rule(t)) rules.push_back(*r);
  }
  return rules;
}

TEST(IgnoreRules, WorkedExamples) {
  const auto rules = compile({"/build/", "node_modules/", "docs/*.md", "*.tmp"});
  ASSERT_EQ(rules.size(), 4u);
  struct Case {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  const Case cases[] = {
      {"build", true, true},           {"x/build", true, false}, {"build", false, false},
      {"a/node_modules", true, true},  {"DOCS/A.MD", false, true}, {"a/docs/a.md", false, false},
      {"Q.TMP", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignored(rules, c.path, c.is_dir), c.ignored) << c.path;
  }
}

TEST(IgnoreRules, Compiling) {
  EXPECT_FALSE(parse_ignore_rule(" \t\u3000\n"));  // ideographic space is white space too
  EXPECT_FALSE(parse_ignore_rule("# note"));
  // 200 characters is the longest text accepted; a longer one gives no rule instead of a cut one.
  EXPECT_FALSE(parse_ignore_rule(std::string(201, 'a')));
  EXPECT_TRUE(parse_ignore_rule(std::string(200, 'a')));
  EXPECT_EQ(parse_ignore_rule("//a//"), (IgnoreRule{"a", true, true}));
  EXPECT_EQ(parse_ignore_rule("**/x/"), (IgnoreRule{"**/x", true, false}));
  EXPECT_EQ(parse_ignore_rule("././a"), (IgnoreRule{"a", false, false}));
  EXPECT_EQ(parse_ignore_rule("a/"), (IgnoreRule{"a", true, false}));
  // The lone slash counts as the trailing one, so the rule is for folders and not tied to the
  // root.
  EXPECT_EQ(parse_ignore_rule("/"), (IgnoreRule{"", true, false}));
  // The literal is split because F is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(parse_ignore_rule("\xC2\xA0" "Foo" "\xC2\xA0"), (IgnoreRule{"foo", false, false}));
}

TEST(IgnoreRules, Matching) {
  const auto root_a = compile({"//a//"});
  EXPECT_TRUE(is_ignored(root_a, "a", true));
  EXPECT_FALSE(is_ignored(root_a, "b/a", true));
  EXPECT_FALSE(is_ignored(root_a, "a", false));

  const auto any_x = compile({"**/x/"});
  EXPECT_TRUE(is_ignored(any_x, "x", true));
  EXPECT_TRUE(is_ignored(any_x, "p/q/x", true));
  EXPECT_TRUE(is_ignored(any_x, "ax", true));
  // The pattern fits this path, but the rule takes folders only.
  EXPECT_FALSE(is_ignored(any_x, "p/x", false));

  EXPECT_FALSE(is_ignored(compile({"/"}), "a", true));  // an empty pattern matches nothing

  // The full lower-case mapping, independent of the user's language.
  const auto letters = compile({"ÄRGER*", "straße", "İ"});
  EXPECT_TRUE(is_ignored(letters, "a/ärger.txt", false));
  EXPECT_FALSE(is_ignored(letters, "STRASSE", false));  // lower-casing is not case folding
  EXPECT_TRUE(is_ignored(letters, "Straße", false));
  EXPECT_TRUE(is_ignored(letters, "i\xCC\x87", false));  // İ lower-cases to i + combining dot
  EXPECT_FALSE(is_ignored(letters, "\xC4\xB1", false));  // dotless ı is a different letter
}

}  // namespace
}  // namespace zelvane::sync
