#pragma once
// What the updater offers the rest of the program.
//
// Threading: any thread.

namespace zelvane::update {

class UpdateApi {
 public:
  virtual ~UpdateApi() = default;
  // The background checks, started once at set-up; they keep themselves running.
  virtual void start_loop() = 0;
  // A check asked for from the tray (the result appears in the tray and dialogs).
  virtual void check_now() = 0;
  // Installs the update found by the last check.
  virtual void install() = 0;
};

}  // namespace zelvane::update
