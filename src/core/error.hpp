#pragma once
// The error value shared by every module: a short, stable text for logs and
// command answers. Errors are values; exceptions never cross a module edge.

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zelvane::core {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  static Error from_errno(int err, std::string_view what);
  static Error from_code(std::error_code ec, std::string_view what);

  const std::string& text() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// The C library's text for an errno value.
std::string errno_text(int err);

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace zelvane::core
