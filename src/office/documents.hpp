#pragma once
// Which local files count as office documents, and the names and types the
// import sends for them.
//
// Threading: pure functions, any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/office_files.hpp"

namespace zelvane::office {

// The document rule lives in core, where the start-up arguments reach it too.
using core::is_office_document;
using core::lowercase_extension;
using core::OFFICE_EXTENSIONS;

// The Content-Type the import sends for a path.
std::string_view office_content_type(const std::filesystem::path& path);

// The file name as UTF-8 text with invalid sequences replaced; empty when the
// path has no file name ("..", the root, a trailing "/").
std::string display_file_name(const std::filesystem::path& path);

}  // namespace zelvane::office
