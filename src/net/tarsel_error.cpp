/*
 * Maps HTTP statuses to error kinds and error kinds to their fixed text forms. Only the Http,
 * Network and Invalid texts carry a message; for the other kinds the body is dropped.
 */
#include "net/tarsel_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zelvane::net {

std::string TarselError::text() const {
  switch (kind) {
    case Kind::Unauthorized: return "unauthorized";
    case Kind::NotFound: return "not-found";
    case Kind::Conflict: return "conflict";
    case Kind::PreconditionFailed: return "precondition-failed";
    case Kind::Forbidden: return "forbidden";
    case Kind::Quota: return "quota";
    case Kind::Http: return fmt::format("http {}: {}", status, message);
    case Kind::Network: return fmt::format("network: {}", message);
    case Kind::Invalid: return fmt::format("invalid: {}", message);
  }
  // Reached only if kind holds a value outside the enumeration.
  return "invalid: unknown error";
}

TarselError tarsel_error_from_status(std::uint16_t status, std::string_view body_text) {
  switch (status) {
    case 401: return TarselError::unauthorized();
    case 403: return TarselError::forbidden();
    case 404:
    case 410: return TarselError::not_found();
    case 409: return TarselError::conflict();
    case 412: return TarselError::precondition_failed();
    case 507: return TarselError::quota();
    // Invalid bytes are replaced before the cut, so the 200 characters are counted on valid UTF-8.
    // A 503 with body "busy" reads "http 503: busy" in text form.
    default: return TarselError::http(status, core::utf8_prefix(core::utf8_replace_invalid(body_text), 200));
  }
}

}  // namespace zelvane::net
