#pragma once
// The subsystems this program does not have yet, each as one explicit
// stand-in: their queries answer as a program without them would, their
// actions do nothing, and their page commands are never registered, so the
// dispatcher answers "Command … is not available".
//
// Threading: any thread.

#include <optional>
#include <string>
#include <vector>

#include "office/office_api.hpp"
#include "securebrowser/secure_browser_api.hpp"

namespace zelvane::app {

class AbsentOffice final : public office::OfficeApi {
 public:
  bool is_office_document(const std::filesystem::path&) override { return false; }
  void queue_files(std::vector<std::string>) override {}
  void pick_and_open_file() override {}
  void save_local_copy() override {}
};

class AbsentSecureBrowser final : public securebrowser::SecureBrowserApi {
 public:
  void close_all() override {}
};

// The page commands of the absent subsystems, in the command table's order.
const std::vector<std::string>& absent_commands();

}  // namespace zelvane::app
