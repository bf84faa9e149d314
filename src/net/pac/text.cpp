/*
 * Decodes UTF-8, and the engine's variant with encoded surrogates, and builds trimming and
 * conversion on that. decode alone judges a sequence; callers advance by the length it reports,
 * which is at least 1 even on failure, so their loops end. Strict callers refuse surrogates, while
 * the two engine conversions let them through and then join, replace or copy them.
 */
#include "net/pac/text.hpp"

namespace zelvane::net::pac {
namespace {

// Decodes one sequence at `i`. Sets `len` to the bytes consumed (at least 1)
// and returns the code point, or -1 when the sequence is ill-formed. With
// `allow_surrogates`, encoded surrogates (as the engine writes them) pass.
long decode(std::string_view s, std::size_t i, std::size_t& len, bool allow_surrogates) noexcept {
  // `i` must lie inside `s`. len stays 1 on each failing return, so the caller resumes at the very
  // next byte.
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int n;
  long cp;
  long min;
  // C0, C1 and F5 to FF can start no valid sequence. For E2 82 AC, cp goes from 2 to 0x82 to
  // 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 1; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 2; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 3; cp = b0 & 0x07; min = 0x10000; }
  else return -1;
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms: E0 80 80 decodes to 0, below the three-byte minimum 0x800.
  if (cp < min || cp > 0x10FFFF) return -1;
  if (!allow_surrogates && cp >= 0xD800 && cp <= 0xDFFF) return -1;
  len = static_cast<std::size_t>(n) + 1;
  return cp;
}

// Does no checking: callers pass U+FFFD or a joined pair.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// E2 82 41 gives two U+FFFD and then "A", since decoding restarts one byte after each failure.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len;
    const long cp = decode(bytes, i, len, false);
    if (cp < 0) append_utf8(out, kReplacement);
    else out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// The result points into the caller's bytes and must not outlive them. An ill-formed sequence at
// either end stops the trimming there.
std::string_view trim_unicode(std::string_view text) noexcept {
  // Leading.
  while (!text.empty()) {
    std::size_t len;
    const long cp = decode(text, 0, len, false);
    if (cp < 0 || !is_unicode_space(static_cast<char32_t>(cp))) break;
    text.remove_prefix(len);
  }
  // Trailing: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::size_t len;
    const long cp = decode(text, start, len, false);
    // The sequence must reach exactly to the end. For 20 80 the step back lands on the space, but
    // its length 1 leaves the stray 80 uncovered, so nothing is cut.
    if (cp < 0 || start + len != text.size() || !is_unicode_space(static_cast<char32_t>(cp))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string engine_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len;
    const long cp = decode(bytes, i, len, true);
    if (cp < 0) {
      append_utf8(out, kReplacement);
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::size_t len2 = 0;
      const long lo = i + len < bytes.size() ? decode(bytes, i + len, len2, true) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Adding len2 skips the second
        // half; a sequence that does not match is left for the next round.
        append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)));
        len += len2;
      } else {
        append_utf8(out, kReplacement);
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Surrogates are copied as they are, paired or lone, so nothing is joined here, unlike in
// engine_to_utf8.
std::u16string engine_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len;
    const long cp = decode(bytes, i, len, true);
    if (cp < 0) {
      out += static_cast<char16_t>(kReplacement);
    } else if (cp > 0xFFFF) {
      // 0x1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

}  // namespace zelvane::net::pac
