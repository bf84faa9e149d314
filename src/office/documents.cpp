/*
 * Maps a document's extension to its content type and makes file names presentable, either for
 * display or as a proposal in a save dialog. The functions keep no state and work on bytes,
 * relying on the UTF-8 repair in core.
 */
#include "office/documents.hpp"

#include "core/text.hpp"

namespace zelvane::office {

// The extension is compared in lower case, so "A.DOCX" and "a.docx" get the same type; anything
// not listed falls through to the generic binary type.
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

std::string proposed_file_name(std::string_view server_name) {
  // Repaired first, so the loop below can rely on every 0xC2 being followed by its continuation
  // byte.
  const std::string valid = core::utf8_replace_invalid(server_name);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out.push_back('_');  // a C1 control, U+0080 to U+009F
      // Skips the second byte, so C2 85 becomes a single '_'; C2 A0, a no-break space, is copied
      // unchanged.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (out.empty() || out == "." || out == "..") return "dosya";
  return out;
}

}  // namespace zelvane::office
