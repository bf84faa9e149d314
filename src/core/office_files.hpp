#pragma once
// Which local files count as office documents: the one rule that the start-up
// arguments, the file picker and the office import all apply.
//
// Threading: pure functions, any thread.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvane::core {

// The accepted extensions, lower case; also the picker's filter, in this order.
inline constexpr std::array<std::string_view, 20> OFFICE_EXTENSIONS = {
    "docx", "dotx", "docm", "odt", "rtf", "txt", "md",   "doc",  "xlsx", "xltx",
    "xlsm", "ods",  "csv",  "tsv", "xls", "pptx", "potx", "pptm", "odp",  "ppt"};

// The last component's bytes; empty when the path names no file ("..", ".",
// a trailing "/").
std::string file_name_bytes(const std::filesystem::path& path);

// The text after the last '.' of the file name, ASCII letters lowered; empty
// when there is no file name, no such '.', the only '.' leads the name, or
// the extension is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

bool is_office_document(const std::filesystem::path& path);

}  // namespace zelvane::core
