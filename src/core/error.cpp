/*
 * Builds Error texts as "what: system text", or the system text alone when what is empty.
 */
#include "core/error.hpp"

#include <cstring>
#include <string>

namespace zelvane::core {

Error Error::from_errno(int err, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

Error Error::from_code(std::error_code ec, std::string_view what) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += ec.message();
  return Error(std::move(text));
}

// strerror may reuse its buffer, so the text is copied at once.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace zelvane::core
