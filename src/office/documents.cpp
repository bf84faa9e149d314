#include "office/documents.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace zelvane::office {

namespace {

// The last component, or empty when the path names no file.
std::string file_name_bytes(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.back() == '/') return {};
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = file_name_bytes(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_office_document(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  return std::find(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end(), ext) != OFFICE_EXTENSIONS.end();
}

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
  return core::utf8_replace_invalid(file_name_bytes(path));
}

}  // namespace zelvane::office
