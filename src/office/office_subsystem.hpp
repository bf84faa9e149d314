#pragma once
// Office documents as the rest of the program sees them: the queue, the
// picker, local copies and the folder setting, joined to State, the window
// shell and the runtime's blocking pool.
//
// Threading: see OfficeApi; save_copy blocks (network, dialog) and runs on
// the blocking pool; set_office_folder is short and runs where the command
// runs (the main thread).

#include <optional>
#include <string>

#include "core/error.hpp"
#include "office/office_api.hpp"
#include "office/office_env.hpp"

namespace zelvane::runtime {
class Runtime;
}  // namespace zelvane::runtime

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::office {

class OfficeSubsystem final : public OfficeApi {
 public:
  // Loads the links table from the data folder into State.
  OfficeSubsystem(shell::State& state, runtime::Runtime& runtime);

  bool is_office_document(const std::filesystem::path& path) override;
  void queue_files(std::vector<std::string> paths) override;
  void pick_and_open_file() override;
  void save_local_copy() override;

  // The command pick_and_open_file: the picker is shown, or "busy" while
  // another file dialog is open. The chosen documents go their own way.
  core::Status pick_documents();

  // The command save_local_copy: the saved path, none when cancelled.
  core::Result<std::optional<std::string>> save_copy(const std::optional<std::string>& node_id);

  const OfficeEnv& env() const { return env_; }

 private:
  OfficeEnv env_;
};

// The command set_office_folder: an id of 1 to 64 hexadecimal digits or '-'
// (empty or absent clears it) and a display name cut to 255 characters;
// "invalid" leaves the settings as they were.
core::Status set_office_folder(shell::State& state, const std::optional<std::string>& folder_id,
                               const std::optional<std::string>& folder_name);

}  // namespace zelvane::office
