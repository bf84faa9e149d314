// The organisation name rule shared by the brand and the accounts.
#include "shell/org_name.hpp"

namespace zelvane::shell {

namespace {

// Next scalar value of UTF-8 text; a malformed byte reads as U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  // Needs i < s.size(), and always moves i forward, so a caller's loop ends. C3 A9 gives 3, then
  // (3 << 6) | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  int len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    if (!cont(i + k)) {
      // Skips only the lead byte, so the byte that broke the sequence is read afresh: E2 28 yields
      // U+FFFD and then "(".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // Two-byte overlong forms need no test here, as leads C0 and C1 are refused above. E0 80 AF
  // decodes to 0x2F, below 0x800, and is refused.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Expects a valid scalar, which next_scalar guarantees. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Tested before is_space, so a tab or newline vanishes instead of becoming a space: "A\tB" gives
// "AB".
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string sanitize_org_name(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  // The limit counts scalars, not bytes, so the result can take up to 320 bytes.
  for (std::size_t i = 0; i < name.size() && count < 80;) {
    const char32_t c = next_scalar(name, i);
    if (dropped(c)) continue;
    if (is_space(c)) {
      // A space is only noted here and written before the next visible character, so "  Acme   Ltd
      // " gives "Acme Ltd".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++count;
      pending_space = false;
      if (count == 80) break;
    }
    append_utf8(out, c);
    ++count;
  }
  if (out.empty()) return std::string(kProductName);
  return out;
}

}  // namespace zelvane::shell
