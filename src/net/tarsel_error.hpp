#pragma once
// The error of every call to the Tarsel. Its text form travels into logs,
// command answers and sync status, so the texts are part of the contract.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::net {

struct TarselError {
  enum class Kind { Unauthorized, NotFound, Conflict, PreconditionFailed, Forbidden, Quota, Http, Network, Invalid };

  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Http only
  std::string message;       // Http: body excerpt; Network/Invalid: description

  static TarselError unauthorized() { return {Kind::Unauthorized, 0, {}}; }
  static TarselError not_found() { return {Kind::NotFound, 0, {}}; }
  static TarselError conflict() { return {Kind::Conflict, 0, {}}; }
  static TarselError precondition_failed() { return {Kind::PreconditionFailed, 0, {}}; }
  static TarselError forbidden() { return {Kind::Forbidden, 0, {}}; }
  static TarselError quota() { return {Kind::Quota, 0, {}}; }
  static TarselError http(std::uint16_t status, std::string message) { return {Kind::Http, status, std::move(message)}; }
  static TarselError network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
  static TarselError invalid(std::string text) { return {Kind::Invalid, 0, std::move(text)}; }

  // "unauthorized", "not-found", …, "http 500: …", "network: …", "invalid: …".
  std::string text() const;
  bool operator==(const TarselError&) const = default;
};

// 401 → Unauthorized, 403 → Forbidden, 404/410 → NotFound, 409 → Conflict,
// 412 → PreconditionFailed, 507 → Quota, anything else → Http with the first
// 200 characters (Unicode scalar values) of the body text.
TarselError tarsel_error_from_status(std::uint16_t status, std::string_view body_text);

}  // namespace zelvane::net
