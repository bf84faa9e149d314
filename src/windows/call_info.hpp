#pragma once
// What an incoming-call window is opened with: from the live connection's
// ring event or from the Tarsel page's `show_call_window`.

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"

namespace zelvane::windows {

struct CallInfo {
  std::string call_id;
  std::string caller;
  bool video = false;
  bool waiting = false;
  std::map<std::string, std::string> labels;
  std::optional<std::string> lang;
  bool ring = false;
};

inline auto json_fields(core::json::For<CallInfo>) {
  using namespace core::json;
  return std::tuple{required("callId", &CallInfo::call_id), required("caller", &CallInfo::caller),
                    required("video", &CallInfo::video),    required("waiting", &CallInfo::waiting),
                    required("labels", &CallInfo::labels),  field("lang", &CallInfo::lang),
                    field("ring", &CallInfo::ring)};
}

}  // namespace zelvane::windows
