/*
 * Normalizes, lower-cases, trims and cuts UTF-8 text, the first two through ICU's UTF-16 strings.
 * Both return pure ASCII early without calling ICU, and hand invalid or oversized text back
 * unchanged. Trimming and cutting build no string: they return views into the caller's text, which
 * must outlive them.
 */
#include "sync/local/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace zelvane::sync {

namespace {

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Callers check size and validity first: the length is narrowed to 32 bits, and ICU would replace
// malformed bytes with U+FFFD, so different broken names could become equal.
icu::UnicodeString to_unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string nfc_name(std::string_view text) {
  if (is_ascii(text) || !core::is_valid_utf8(text) || text.size() > INT32_MAX / 2) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return std::string(text);
  const icu::UnicodeString u = to_unicode(text);
  if (nfc->isNormalized(u, err) && U_SUCCESS(err)) return std::string(text);
  // ICU calls do nothing when handed an error code that already failed, so a failed check must be
  // cleared before normalizing.
  err = U_ZERO_ERROR;
  const icu::UnicodeString out = nfc->normalize(u, err);
  if (U_FAILURE(err)) return std::string(text);
  return to_utf8(out);
}

std::string lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!core::is_valid_utf8(text) || text.size() > INT32_MAX / 2) return std::string(text);
  icu::UnicodeString u = to_unicode(text);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto start = static_cast<std::int32_t>(0);
  auto end = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  while (start < end) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    // A malformed sequence decodes as negative and ends the trimming, so broken bytes stay in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c;
    // Stepping back stops at start, so text that is all white space ends with start == end and
    // gives an empty view.
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and exists because the text is longer than max_bytes.
  // For "aé" (61 C3 A9) and a limit of 2, text[2] is a continuation byte, so cut drops to 1 and
  // "a" remains.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace zelvane::sync
