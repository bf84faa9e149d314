/*
 * Tests the translation table, the lookup in it, the filling of placeholders and the choice of
 * language from environment variables. The first test walks the whole table and compares each
 * row's four texts with one another; the others pin single texts and rules. The choice of language
 * is tested through hand-made LangEnv values, so it does not depend on the machine's locale.
 */
#include "core/i18n.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace zelvane::core {
namespace {

constexpr Lang kAll[] = {Lang::Tr, Lang::En, Lang::De, Lang::Ar};

// Collects the placeholders with their repeats but without their order, since languages put them
// in different places while each must use them equally often.
std::multiset<std::string> placeholders(std::string_view text) {
  static const std::regex re(R"(\{[a-z]+\})");
  std::multiset<std::string> out;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Translate, EveryKeyHasFourTextsWithTheSamePlaceholders) {
  const auto table = translation_table();
  // Pins the size of the table, so adding or removing a key means changing this number too.
  ASSERT_EQ(table.size(), 105u);
  const std::set<std::string> known = {"{name}", "{n}", "{version}", "{server}", "{hotkey}"};
  for (const auto& row : table) {
    EXPECT_GE(row.key.size(), 4u) << row.key;
    EXPECT_LE(row.key.size(), 21u) << row.key;
    const auto english = placeholders(row.texts[static_cast<int>(Lang::En)]);
    for (auto p : english) EXPECT_TRUE(known.count(p)) << row.key << " " << p;
    for (Lang l : kAll) {
      const auto text = translate(l, row.key);
      EXPECT_FALSE(text.empty()) << row.key << " " << lang_code(l);
      // Compares addresses, not words: translate must return a view into the table's own row.
      EXPECT_EQ(text.data(), row.texts[static_cast<int>(l)].data()) << "lookup finds its own row: " << row.key;
      EXPECT_EQ(placeholders(text), english) << row.key << " " << lang_code(l);
    }
  }
}

TEST(Translate, ExactTextsAndMisses) {
  EXPECT_EQ(translate(Lang::Tr, "show"), "Zelvane Tarsel'ı göster");
  EXPECT_EQ(translate(Lang::Ar, "quit"), "خروج");
  EXPECT_EQ(translate(Lang::De, "control_request").substr(0, 7), "{name} ");
  for (Lang l : kAll) {
    EXPECT_EQ(translate(l, "compose"), translate(l, "new_message"));
    // Keys match exactly: other case, a trailing space, a prefix or an extra letter all miss, and
    // a miss gives an empty text.
    for (const char* miss : {"", "Show", "show ", "nope", "sb_titlex", "a"}) EXPECT_EQ(translate(l, miss), "") << miss;
  }
  // A value outside the four languages must give an empty text too, not an index past the row's
  // texts.
  EXPECT_EQ(translate(static_cast<Lang>(7), "show"), "");
  // The cap is 16: Arabic counts from 11 up take the singular noun.
  EXPECT_NE(fill(translate(Lang::Ar, "window_limit"), "{n}", "16").find("16 نافذة إضافية"), std::string::npos);
}

TEST(Translate, PlaceholdersLandWhereEachLanguageNeedsThem) {
  // Turkish sets the percent sign before the number, German after it with a space, so the sign
  // belongs to the translated text and not to the filled value.
  EXPECT_EQ(fill(translate(Lang::Tr, "upd_downloading_pct"), "{n}", "42"), "İndiriliyor… %42");
  EXPECT_EQ(fill(translate(Lang::De, "upd_downloading_pct"), "{n}", "42"), "Wird heruntergeladen… 42 %");
  // The inserted value contains the placeholder itself. It must stay as it is; filling again would
  // expand it once more or never end.
  EXPECT_EQ(fill(translate(Lang::En, "control_give"), "{name}", "{name}x").substr(0, 8), "{name}x ");
  EXPECT_EQ(fill(translate(Lang::En, "quit"), "{n}", "1"), "Quit");
}

TEST(LangCode, Codes) {
  EXPECT_EQ(lang_code(Lang::Tr), "tr");
  EXPECT_EQ(lang_code(Lang::En), "en");
  EXPECT_EQ(lang_code(Lang::De), "de");
  EXPECT_EQ(lang_code(Lang::Ar), "ar");
}

TEST(ChooseLang, EnvironmentRules) {
  using O = std::optional<std::string>;
  const O unset;
  struct Case {
    const char* name;
    LangEnv env;
    Lang want;
  };
  // The env values stand in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. The first variable that
  // is set, non-empty and valid UTF-8 decides, and just its first entry is used. So "fr_FR:de_DE"
  // gives English rather than trying German, and ":de" gives English because its first entry is
  // empty, although LANG says Turkish.
  const Case cases[] = {
      {"nothing set", {unset, unset, unset, unset}, Lang::En},
      {"LANG turkish", {unset, unset, unset, "tr_TR.UTF-8"}, Lang::Tr},
      {"LANG capitals", {unset, unset, unset, "DE_de"}, Lang::De},
      {"LANG bare", {unset, unset, unset, "ar"}, Lang::Ar},
      {"LANG C", {unset, unset, unset, "C"}, Lang::En},
      {"LANG POSIX", {unset, unset, unset, "POSIX"}, Lang::En},
      {"LANGUAGE first entry wins", {"de:tr", unset, unset, "tr_TR.UTF-8"}, Lang::De},
      {"empty LANGUAGE skipped", {"", unset, unset, "de_DE.UTF-8"}, Lang::De},
      {"leading colon is an empty entry", {":de", unset, unset, "tr_TR.UTF-8"}, Lang::En},
      {"unsupported first candidate", {"fr_FR:de_DE", unset, unset, "de_DE.UTF-8"}, Lang::En},
      {"LC_ALL before LC_MESSAGES", {unset, "ar_EG.UTF-8", "de_DE.UTF-8", unset}, Lang::Ar},
      {"LC_MESSAGES before LANG", {unset, "", "de_DE.UTF-8", "tr_TR"}, Lang::De},
      {"capital arabic", {unset, "AR_SA", unset, unset}, Lang::Ar},
      {"non-UTF-8 LANGUAGE counts as unset", {"de\xff", unset, unset, "tr_TR"}, Lang::Tr},
      {"non-UTF-8 LANG counts as unset", {unset, unset, unset, "ar\xc0\x80"}, Lang::En},
      {"one character", {unset, unset, unset, "t"}, Lang::En},
      {"only letters A-Z are folded", {unset, unset, unset, "\xc4\xb0r"}, Lang::En},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_lang(c.env), c.want) << c.name;
}

TEST(ChooseLang, ReadsTheProcessEnvironment) {
  const auto env = LangEnv::from_process();
  // Compares the two call forms instead of naming a language, so the test holds under whatever
  // locale it runs.
  EXPECT_EQ(choose_lang(), choose_lang(env));
}

}  // namespace
}  // namespace zelvane::core
