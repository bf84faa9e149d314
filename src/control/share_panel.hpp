#pragma once
// The share panel's state and its pure rules: which payloads are accepted,
// the window title, the actions and reactions the panel may relay, and the
// remembered position in share-panel.json.
//
// Threading: SharePanel's fields sit behind one lock, held only to read or
// set them; the functions are pure.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace zelvane::control {

inline constexpr std::size_t kMaxPayloadBytes = 32768;
inline constexpr std::string_view kSharePanelLabel = "share-panel";
inline constexpr std::string_view kSharePanelEvent = "zelvane://share-panel-state";

using Pos = std::pair<double, double>;

// An object whose "state" is an object, at most 32768 bytes of compact JSON.
bool valid_share_payload(const core::json::Value& payload);

// The first 80 characters of labels.title when it is a string, else
// "Zelvane Tarsel".
std::string panel_title(const core::json::Value& payload);

// The message for the meeting page, or none when the action (or the
// reaction's emoji) is not one the panel may send.
std::optional<core::json::Value> panel_message(const std::string& action, const std::optional<std::string>& emoji);

// The script that hands a message to the meeting page.
std::string panel_message_script(const core::json::Value& message);

// share-panel.json: {"x":..,"y":..} (either order, integers too) or [x, y].
std::optional<Pos> read_panel_pos(const std::filesystem::path& file);
// Writes {"x":..,"y":..} in place, creating missing folders; errors ignored.
void write_panel_pos(const std::filesystem::path& file, Pos pos);

class SharePanel {
 public:
  SharePanel(std::filesystem::path path, std::optional<Pos> pos) : path_(std::move(path)) { fields_.pos = pos; }
  const std::filesystem::path& path() const { return path_; }

  struct Fields {
    std::optional<Pos> pos;
    std::optional<std::string> target;
    std::optional<core::json::Value> payload;
    bool closing = false;
  };
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(fields_);
  }
  std::optional<std::string> target() {
    return with([](Fields& s) { return s.target; });
  }

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  Fields fields_;
};

}  // namespace zelvane::control
