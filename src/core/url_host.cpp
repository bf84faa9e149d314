#include "core/url_host.hpp"

#include "core/url.hpp"
#include "core/text.hpp"
#include "core/url_internal.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace zelvane::core::url_detail {
namespace {

auto failure(std::string_view text) { return fail(std::string(text)); }

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 -------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(a[static_cast<std::size_t>(i)]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 -------------------------------------------------------------------

// Numbers saturate here: anything past 2^32 is out of range either way.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : in) {
    unsigned d = 0;
    if (radix == 16 && is_hex(c))
      d = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      d = static_cast<unsigned>(c - '0');
    else
      return std::nullopt;
    value = value * radix + d;
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// A domain whose last label is a number is meant as an IPv4 address, and must
// then be a valid one: "1.2.3.256" or "a.0x1" fail instead of being looked up.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(url_error::invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return failure(url_error::invalid_ipv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure(url_error::invalid_ipv4);
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return failure(url_error::invalid_ipv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- domains ----------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = to_lower(c);
  return out;
}

// UTS #46 ToASCII of one label, non-transitional, through libidn2. libidn2
// adds IDNA2008 rules on top (hyphens at the ends or in positions 3–4, labels
// over 63 bytes, symbols such as emoji); such labels are refused here rather
// than mapped differently from a browser.
Result<std::string> idna_label(const std::string& label) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return failure(url_error::invalid_idn);
  }
  std::string result = ascii_lower(out);
  idn2_free(out);
  return result;
}

// Length of the label separator starting at s[i] ('.' or one of the three
// dots that UTS #46 maps to it), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  const auto rest = s.substr(i);
  if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1"))
    return 3;
  return 0;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // An all-ASCII domain without "xn--" labels only needs lower-casing; other
  // labels go through IDNA one at a time, so that ASCII labels keep the
  // lenient treatment (no hyphen or length rules) they get in browsers.
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
    if (i < domain.size() && sep == 0) continue;
    const auto label = domain.substr(start, i - start);
    if (is_ascii(label)) {
      const auto lower = ascii_lower(label);
      if (lower.starts_with("xn--")) {
        auto checked = idna_label(lower);
        if (!checked) return checked;
        result += *checked;
      } else {
        result += lower;
      }
    } else {
      for (const char c : label)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(url_error::invalid_host);
      auto mapped = idna_label(std::string(label));
      if (!mapped) return mapped;
      result += *mapped;
    }
    if (i >= domain.size()) break;
    result += '.';
    i += sep - 1;
    start = i + 1;
  }
  if (result.empty()) return failure(url_error::invalid_host);
  for (const char c : result)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(url_error::invalid_host);
  return result;
}

Result<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  for (const char c : in) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return failure(url_error::invalid_host);
    append_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return failure(url_error::invalid_ipv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(url_error::invalid_ipv6);
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return failure(url_error::invalid_host);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace zelvane::core::url_detail
