/*
 * Makes and recognises the temporary names nodes bear during a swap. The format is the original
 * name, the mark and a fixed count of lower-case hex digits, so the parts can be found again by
 * length alone. Recognition works on one path component; within_aside applies it to each component
 * in turn, and is_aside_of compares two whole keys.
 */
#include "sync/remote/own_names.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "sync/local/paths.hpp"

namespace zelvane::sync {

namespace {

constexpr std::string_view kAsideMark = ".zelvane-moving-";
constexpr std::size_t kAsideHex = 8;

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string set_aside_name(std::string_view name) {
  std::random_device random;
  char hex[kAsideHex + 1] = {};
  // Zero padding keeps the length fixed: a value of 0x2a becomes "0000002a". Shorter digits would
  // fail the size checks below.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
  return std::string(name) + std::string(kAsideMark) + hex;
}

bool is_set_aside_name(std::string_view name) {
  // The last mark counts, so a name set aside twice loses one layer at a time.
  // "a.zelvane-moving-0123abcd" has its mark at 1 and 1 + 16 + 8 = 25 bytes; a mark at 0 has no
  // name before it and is refused.
  const auto mark = name.rfind(kAsideMark);
  return mark != std::string_view::npos && mark > 0 && name.size() == mark + kAsideMark.size() + kAsideHex &&
         lower_hex(name.substr(mark + kAsideMark.size()));
}

std::string_view name_before_aside(std::string_view name) {
  if (!is_set_aside_name(name)) return name;
  return name.substr(0, name.size() - kAsideMark.size() - kAsideHex);
}

bool is_aside_of(std::string_view aside, std::string_view key) {
  if (parent_path(aside) != parent_path(key)) return false;
  const std::string_view name = last_component(aside);
  const std::string_view own = last_component(key);
  return name.size() == own.size() + kAsideMark.size() + kAsideHex && name.starts_with(own) &&
         name.substr(own.size(), kAsideMark.size()) == kAsideMark && lower_hex(name.substr(own.size() + kAsideMark.size()));
}

bool within_aside(std::string_view key) {
  for (std::string_view rest = key; !rest.empty();) {
    const auto slash = rest.find('/');
    // With no slash left, substr takes the whole rest, so the final component is tested too.
    if (is_set_aside_name(rest.substr(0, slash))) return true;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return false;
}

bool is_client_own_name(std::string_view name) { return is_set_aside_name(name); }

}  // namespace zelvane::sync
