#include "control/share_panel.hpp"

#include <cmath>

#include "core/files.hpp"
#include "core/text.hpp"

namespace zelvane::control {

using core::json::Value;

bool valid_share_payload(const Value& payload) {
  if (!payload.is_object()) return false;
  auto state = payload.find("state");
  if (state == payload.end() || !state->is_object()) return false;
  return core::json::dump_compact(payload).size() <= kMaxPayloadBytes;
}

std::string panel_title(const Value& payload) {
  if (payload.is_object()) {
    auto labels = payload.find("labels");
    if (labels != payload.end() && labels->is_object()) {
      auto title = labels->find("title");
      if (title != labels->end() && title->is_string()) return core::utf8_prefix(title->get<std::string>(), 80);
    }
  }
  return "Zelvane Tarsel";
}

std::optional<Value> panel_message(const std::string& action, const std::optional<std::string>& emoji) {
  static const char* const kActions[] = {"stop_share", "toggle_mic", "toggle_cam", "toggle_hand",
                                         "react",      "open_chat",  "focus",      "leave"};
  static const char* const kReactions[] = {"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x91\x8F",
                                           "\xF0\x9F\x98\x82", "\xF0\x9F\x98\xAE",         "\xF0\x9F\x8E\x89"};
  bool known = false;
  for (const char* a : kActions) known = known || action == a;
  if (!known) return std::nullopt;
  Value message = Value::object();
  message["type"] = action;
  if (action == "react") {
    bool ok = false;
    for (const char* r : kReactions) ok = ok || (emoji && *emoji == r);
    if (!ok) return std::nullopt;
    message["emoji"] = *emoji;
  }
  return message;
}

std::string panel_message_script(const Value& message) {
  return "window.__zelvaneSharePanel && window.__zelvaneSharePanel(" + core::json::dump_compact(message) + ")";
}

std::optional<Pos> read_panel_pos(const std::filesystem::path& file) {
  // A side file like settings: a FIFO or a link to a device must not hang or flood start-up.
  auto bytes = core::read_regular_file(file, core::kMaxSettingsFileBytes);
  if (!bytes) return std::nullopt;
  auto value = core::json::parse(*bytes);
  if (!value) return std::nullopt;
  const Value* x = nullptr;
  const Value* y = nullptr;
  if (value->is_object()) {
    auto ix = value->find("x");
    auto iy = value->find("y");
    if (ix == value->end() || iy == value->end()) return std::nullopt;
    x = &*ix;
    y = &*iy;
  } else if (value->is_array() && value->size() == 2) {
    x = &(*value)[0];
    y = &(*value)[1];
  } else {
    return std::nullopt;
  }
  if (!x->is_number() || !y->is_number()) return std::nullopt;
  return Pos{x->get<double>(), y->get<double>()};
}

void write_panel_pos(const std::filesystem::path& file, Pos pos) {
  Value v = Value::object();
  v["x"] = pos.first;
  v["y"] = pos.second;
  // A page may open and close the panel again and again: a place that did
  // not change is not written again.
  (void)core::write_file_if_changed(file, core::json::dump_compact(v), false);
}

}  // namespace zelvane::control
