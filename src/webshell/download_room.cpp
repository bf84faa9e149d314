#include "webshell/download_room.hpp"

#include "core/free_space.hpp"

namespace zelvane::webshell {

std::uint64_t still_to_write(const DownloadNeed& need) {
  if (need.expected && *need.expected > 0 && need.written < *need.expected) return *need.expected - need.written;
  return kUnknownLengthReserve;
}

void DownloadRoom::update(Id id, const DownloadNeed& need) { running_[id] = need; }

void DownloadRoom::remove(Id id) { running_.erase(id); }

bool DownloadRoom::may_go_on(Id id, std::uint64_t free) const {
  const auto self = running_.find(id);
  if (self == running_.end()) return true;
  std::uint64_t wanted = 0;
  for (const auto& [other, need] : running_) {
    if (need.device == self->second.device) wanted += still_to_write(need);
  }
  return core::leaves_floor(free, wanted);
}

std::vector<DownloadRoom::Id> DownloadRoom::to_stop(Id id, std::uint64_t free) const {
  if (may_go_on(id, free)) return {};
  std::vector<Id> out{id};
  const auto self = running_.find(id);
  if (self == running_.end()) return out;
  for (const auto& [other, need] : running_) {
    const bool unknown = !need.expected || need.written >= *need.expected;
    if (other != id && need.device == self->second.device && unknown) out.push_back(other);
  }
  return out;
}

DownloadRoom& download_room() {
  static DownloadRoom room;
  return room;
}

}  // namespace zelvane::webshell
