/*
 * Tells errors that end a round from the rest, and filters server names before they become local
 * ones.
 */
#include "sync/engine/work.hpp"

#include "core/text.hpp"

namespace zelvane::sync {

bool is_fatal(const net::TarselError& e, bool unauthorized_fatal) {
  using K = net::TarselError::Kind;
  if (e.kind == K::Network) return true;
  if (e.kind == K::Unauthorized) return unauthorized_fatal;
  // So 503 and 429 are fatal, while 404 or 409 is not.
  return e.kind == K::Http && (e.status >= 500 || e.status == 429);
}

bool is_fatal(const SyncError& e, bool unauthorized_fatal) {
  return e.kind == SyncError::Kind::Tarsel && is_fatal(e.tarsel, unauthorized_fatal);
}

bool usable_remote_name(std::string_view name) { return core::is_valid_utf8(name) && is_portable_name(name); }

}  // namespace zelvane::sync
