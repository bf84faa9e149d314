// The parts of the fake server that need no sockets: request accessors,
// answers and path patterns.

#include "fake_tarsel/server.hpp"

#include <algorithm>
#include <cctype>

namespace zelvane::fake {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives 0 to 15 for a hex digit and -1 for anything else; form_decode relies on the negative value
// to spot a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding; a broken escape stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps empty parts: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "", so a trailing slash
// counts in a match. The views point into p, which must outlive them.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_params() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // With no "&" left, amp is npos and substr takes the whole rest. "a=1&&b" yields ("a","1") and
    // ("b",""), as the empty item is skipped.
    const auto item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (item.empty()) continue;
    // Splitting at the first "=" and before decoding keeps later "=" signs and an escaped "%3D" in
    // place: "k=x=y" gives "k" and "x=y".
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) out.emplace_back(form_decode(item), "");
    else out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (auto& [k, v] : query_params())
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::bearer_token() const {
  const auto value = header("Authorization");
  if (!value) return std::nullopt;
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is compared in any case. A header with nothing after "Bearer " gives nullopt, not
  // an empty token.
  if (value->size() <= scheme.size() || !iequals(std::string_view(*value).substr(0, scheme.size()), scheme))
    return std::nullopt;
  return value->substr(scheme.size());
}

Response Response::text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response Response::html(std::string body) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// Appends the header without replacing a Cache-Control already there.
Response with_no_store(Response r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Response::empty(int status) { return {status, {}, {}}; }

// Compares segment by segment without decoding the path. Captures gather in a local map, so
// *params changes only on a match.
bool path_matches(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  const auto pat = split_path(pattern);
  const auto got = split_path(path);
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const auto p = pat[i];
    if (p == "**" && i + 1 == pat.size()) {
      if (params) *params = std::move(found);
      return got.size() >= i;
    }
    if (i >= got.size()) return false;
    // "{}" has only two characters and is compared literally; a name needs at least one.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (got[i].empty()) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::string(got[i]);
    } else if (p != got[i]) {
      return false;
    }
  }
  // The loop covers only the pattern's segments, so a longer path is turned down here.
  if (pat.size() != got.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

}  // namespace zelvane::fake
