/*
 * Checks a location's prefix first and then each byte, so spaces, line breaks and non-ASCII bytes
 * are refused anywhere.
 */
#include "sync/transfer/upload_location.hpp"

namespace zelvane::sync {

bool is_upload_location(std::string_view location) noexcept {
  if (!location.starts_with(kUploadsPrefix)) return false;
  for (const char c : location) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x21 || b > 0x7e)) return false;
  }
  return true;
}

}  // namespace zelvane::sync
