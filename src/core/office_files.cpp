/*
 * Judges a file by its name alone: the last path component gives the extension, which is looked up
 * in OFFICE_EXTENSIONS; a step that finds nothing returns empty text, which matches no entry.
 */
#include "core/office_files.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace zelvane::core {

std::string file_name_bytes(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.back() == '/') return {};
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = file_name_bytes(path);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".docx" gives nothing, while "a.b.DOCX"
  // gives "docx".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_office_document(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  return std::find(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end(), ext) != OFFICE_EXTENSIONS.end();
}

}  // namespace zelvane::core
