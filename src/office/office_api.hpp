#pragma once
// What office documents offer the rest of the program.
//
// Threading: is_office_document and queue_files anywhere (queue_files hands
// long work to the runtime); pick_and_open_file and save_local_copy on the
// main thread (they only open a dialog or start a task).

#include <filesystem>
#include <string>
#include <vector>

namespace zelvane::office {

class OfficeApi {
 public:
  virtual ~OfficeApi() = default;
  virtual bool is_office_document(const std::filesystem::path& path) = 0;
  // Documents to open in the editor (queued until a session runs).
  virtual void queue_files(std::vector<std::string> paths) = 0;
  // The picker of the page command and the tray's "open file".
  virtual void pick_and_open_file() = 0;
  // The tray's "save a local copy": the document the main window shows.
  virtual void save_local_copy() = 0;
};

}  // namespace zelvane::office
