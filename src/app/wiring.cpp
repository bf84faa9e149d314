/*
 * Turns a core::Status into what wirings need: a failed registration is only logged, a command
 * body's status becomes null or its error.
 */
#include "app/wiring.hpp"

#include "core/log.hpp"

namespace zelvane::app {

void registered(core::Status status, std::string_view what) {
  if (!status) log::error(log::target::app, "{} could not be wired: {}", what, status.error().message);
}

shell::Outcome null_or_error(const core::Status& status) {
  if (!status) return std::unexpected(status.error());
  return core::json::Value(nullptr);
}

}  // namespace zelvane::app
