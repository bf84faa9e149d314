/*
 * Turns a round's failure into a short text, taking the detail from the member that belongs to its
 * kind.
 */
#include "sync/pair/records.hpp"

namespace zelvane::sync {

std::string SyncError::text() const {
  switch (kind) {
    case Kind::LocalMissing:
      return "local-missing";
    case Kind::RemoteMissing:
      return "remote-missing";
    case Kind::TooMany:
      return "too-many";
    case Kind::Tarsel:
      return tarsel.text();
    case Kind::Io:
      return "io: " + io;
  }
  // Reached only when kind holds no listed enumerator.
  return "io: " + io;
}

}  // namespace zelvane::sync
