#pragma once
// What office documents offer the rest of the program.
//
// Threading: is_office_document anywhere; the others on the main thread (they
// hand long work to the runtime).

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
  virtual void pick_and_open_file() = 0;
  virtual void save_local_copy() = 0;
};

}  // namespace zelvane::office
