#pragma once
// Opening local documents in the Tarsel editor: the queue every way in ends
// at, and the import task that makes sure the folder for imported documents
// exists, streams each document to the office import endpoint, links the new
// node to the local file and shows the editor route in the main window.
//
// Threading: queue_office_files from any thread (it only appends or hands
// the batch to env.run_blocking). The task and the functions below block on
// the network and the disk: never on the main thread or a runtime worker.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/tarsel.hpp"
#include "office/office_env.hpp"

namespace zelvane::office {

inline constexpr std::uint64_t kMaxImportBytes = 104857600;  // 100 MiB, itself accepted
inline constexpr std::size_t kImportReadBytes = 65536;

// Parks the documents while signed out (one sign-in notice per call, the
// main window shown), else starts one import task for the batch. Nothing at
// all when file opening is switched off or the list is empty. env must
// outlive the task.
void queue_office_files(const OfficeEnv& env, std::vector<std::string> paths);

// The batch, one document after the other, with the session it was started
// with (signing out meanwhile does not stop it).
void office_import_task(const OfficeEnv& env, const net::TarselSession& session, const std::vector<std::string>& paths);

// The folder id set by the user, else the id of the folder named by
// `opened_folder`, found in the listing or created.
net::TarselResult<std::string> resolve_office_folder(const OfficeEnv& env, const net::TarselSession& session);

struct ImportedDocument {
  std::string node_id;
  std::string editor_path;  // passed is_safe_route_path
};

// Checks, opens and sends one document; the reply's node and route.
net::TarselResult<ImportedDocument> import_office_file(const net::TarselSession& session, std::string_view folder_id,
                                                       const std::filesystem::path& path);

// "/api/v1/office/import?name=…&parent_id=…&source=desktop", the name being
// the file name when it is UTF-8, else "dosya".
std::string import_request_path(const std::filesystem::path& path, std::string_view folder_id);

// ASCII letters compared without case, every other byte exactly.
bool same_folder_name(std::string_view a, std::string_view b);

}  // namespace zelvane::office
