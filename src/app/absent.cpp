/*
 * Lists the page command names of the office and secure browser subsystems as one shared static
 * list, built on first call.
 */
#include "app/absent.hpp"

namespace zelvane::app {

const std::vector<std::string>& absent_commands() {
  static const std::vector<std::string> names = {
      // Office documents.
      "pick_and_open_file", "save_local_copy", "set_office_folder",
      // The secure browser.
      "secure_browser_open", "secure_browser_update_credentials", "secure_browser_close"};
  return names;
}

}  // namespace zelvane::app
