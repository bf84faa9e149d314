#pragma once
// Which local files count as office documents, and the names and types the
// import sends for them.
//
// Threading: pure functions, any thread.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvane::office {

// The accepted extensions, lower case; also the picker's filter, in this order.
inline constexpr std::array<std::string_view, 20> OFFICE_EXTENSIONS = {
    "docx", "dotx", "docm", "odt", "rtf", "txt", "md",   "doc",  "xlsx", "xltx",
    "xlsm", "ods",  "csv",  "tsv", "xls", "pptx", "potx", "pptm", "odp",  "ppt"};

// The text after the last '.' of the file name, ASCII letters lowered; empty
// when there is no file name, no such '.', the only '.' leads the name, or
// the extension is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

bool is_office_document(const std::filesystem::path& path);

// The Content-Type the import sends for a path.
std::string_view office_content_type(const std::filesystem::path& path);

// The file name as UTF-8 text with invalid sequences replaced; empty when the
// path has no file name ("..", the root, a trailing "/").
std::string display_file_name(const std::filesystem::path& path);

}  // namespace zelvane::office
