// File URLs and application/x-www-form-urlencoded, built on the URL parser.

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/url_internal.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::core {

using namespace url_detail;

namespace {

// UTF-8 decoding with U+FFFD for every maximal invalid subsequence, as the
// Encoding Standard's decoder does.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lower = 0xA0;
      if (c == 0xED) upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lower = 0x90;
      if (c == 0xF4) upper = 0x8F;
    } else {
      out += kReplacementChar;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        complete = false;
        break;
      }
      const auto cc = static_cast<unsigned char>(s[j]);
      if (cc < lower || cc > upper) {
        complete = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    if (complete)
      out.append(s.substr(i, j - i));
    else
      out += kReplacementChar;
    i = j;
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  for (auto& c : plus_as_space)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

Result<Url> file_url_from_path(const std::filesystem::path& absolute_path) {
  const std::string& native = absolute_path.native();
  if (!absolute_path.is_absolute() || native.empty() || native[0] != '/')
    return fail(std::string(url_error::path_not_absolute));
  std::string text = "file://";
  for (const char c : native) {
    if (c == '\0') return fail(std::string(url_error::invalid_file_path));
    if (c == '%' || c == '\\' || c == '|') {
      append_encoded(text, c, EncodeSet::component);
    } else {
      append_encoded(text, c, EncodeSet::path);
    }
  }
  auto url = parse_url(text);
  if (!url) return fail(std::string(url_error::invalid_file_path));
  return url;
}

Result<std::filesystem::path> path_from_file_url(const Url& url) {
  if (url.scheme != "file") return fail(std::string(url_error::not_file_url));
  if (url.host && !url.host->empty() && *url.host != "localhost") return fail(std::string(url_error::file_url_host));
  if (url.opaque_path || !url.path.starts_with('/')) return fail(std::string(url_error::invalid_file_path));
  const std::string decoded = percent_decode(url.path);
  // Escaped separators or NULs would make the path name something other than
  // what the URL's segments say.
  if (decoded.find('\0') != std::string::npos ||
      std::count(decoded.begin(), decoded.end(), '/') != std::count(url.path.begin(), url.path.end(), '/'))
    return fail(std::string(url_error::invalid_file_path));
  return std::filesystem::path(decoded);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ')
      out += '+';
    else
      append_encoded(out, c, EncodeSet::form);
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  // A lone "." or ".." segment would still be a dot step; encode its dots.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

}  // namespace zelvane::core
