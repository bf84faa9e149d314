#pragma once
// The translation table of every text the native side shows, and the choice
// of the user's language from the environment.
//
// Threading: translate, lang_code and translation_table are pure and may run
// on any thread; the table is constant data, so a lookup never allocates,
// copies or locks. choose_lang reads the environment and is meant to run once
// during set-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvane::core {

// Column order of the table.
enum class Lang : std::uint8_t { Tr, En, De, Ar };

inline constexpr std::size_t kLangCount = 4;

// "tr", "en", "de" or "ar".
std::string_view lang_code(Lang lang) noexcept;

// The key's text in that language; the empty text for a key not in the table
// (keys compare byte for byte). The text lives as long as the program.
std::string_view translate(Lang lang, std::string_view key) noexcept;

struct TranslationRow {
  std::string_view key;
  std::string_view texts[kLangCount];  // indexed by Lang
};

// Every row, in the table's own order (for checks over the whole table).
std::span<const TranslationRow> translation_table() noexcept;

// The locale variables that decide the language; unset is nullopt.
struct LangEnv {
  std::optional<std::string> language;     // LANGUAGE
  std::optional<std::string> lc_all;       // LC_ALL
  std::optional<std::string> lc_messages;  // LC_MESSAGES
  std::optional<std::string> lang;         // LANG

  static LangEnv from_process();
};

// Only the first candidate locale decides: the entries of a non-empty
// LANGUAGE split at ':' (empty entries included), then LC_ALL, LC_MESSAGES and
// LANG when non-empty. Its first two ASCII-lower-cased characters pick
// "tr", "de" or "ar"; anything else, or no candidate, is English. A value that
// is not UTF-8 counts as unset.
Lang choose_lang(const LangEnv& env);
Lang choose_lang();

// Replaces every occurrence of `placeholder` (braces included) with `value`,
// as plain text.
std::string fill(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace zelvane::core
