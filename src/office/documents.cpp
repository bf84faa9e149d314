#include "office/documents.hpp"

#include "core/text.hpp"

namespace zelvane::office {

std::string_view office_content_type(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == "pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  if (ext == "odt") return "application/vnd.oasis.opendocument.text";
  if (ext == "ods") return "application/vnd.oasis.opendocument.spreadsheet";
  if (ext == "odp") return "application/vnd.oasis.opendocument.presentation";
  if (ext == "csv") return "text/csv";
  if (ext == "txt") return "text/plain";
  if (ext == "md") return "text/markdown";
  return "application/octet-stream";
}

std::string display_file_name(const std::filesystem::path& path) {
  return core::utf8_replace_invalid(core::file_name_bytes(path));
}

}  // namespace zelvane::office
