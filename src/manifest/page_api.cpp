/*
 * Unpacks the embedded page script once, on first use, and keeps it for the process; also maps a
 * drag kind to the command key under which that drag is permission-checked.
 */
#include "manifest/page_api.hpp"

#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "manifest/assets.hpp"

namespace zelvane::manifest {

const AssetSet& config_files();

std::string_view page_api_script() {
  // A function-local static is initialised once even when threads race, so views returned earlier
  // stay valid.
  static const std::string text = [] {
    const auto* entry = config_files().find("/page-api.js");
    auto bytes = entry ? decompress(*entry) : core::fail("missing page API script");
    if (!bytes) {
      // Every window depends on it; a program without it is broken at build time.
      log::error(log::target::app, "{}", bytes.error().message);
      std::abort();
    }
    return std::move(*bytes);
  }();
  return text;
}

std::string_view drag_command_key(std::string_view kind) {
  if (kind == "move") return "plugin:window|start_dragging";
  if (kind == "toggle-maximize") return "plugin:window|internal_toggle_maximize";
  return {};
}

}  // namespace zelvane::manifest
