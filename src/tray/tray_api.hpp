#pragma once
// What the tray offers the rest of the program: its menu and status lines kept
// current, the one writer of the unread count, and the brand.
//
// Threading: every function may be called from any thread; the tray hands its
// native work to the main thread and waits for it there, so a caller holds no
// lock while calling.

#include <cstdint>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zelvane::tray {

class TrayApi {
 public:
  virtual ~TrayApi() = default;
  // Menu and icon "main-tray" at set-up; failure ends start-up.
  virtual core::Status build() = 0;
  // The whole menu again (accounts, update entries, start at login).
  virtual void refresh() = 0;
  // Only the status line, the sync line and the pause entry.
  virtual void refresh_status() = 0;
  virtual void set_unread(std::uint32_t count) = 0;
  // The product's name and logo on the tray, the windows and notifications.
  virtual void apply_brand() = 0;
  // The active server's brand as the command get_brand answers it.
  virtual core::json::Value brand() = 0;
  // The 5-second refresh of the status lines, for the life of the process.
  virtual void start_refresh_loop() = 0;
};

}  // namespace zelvane::tray
