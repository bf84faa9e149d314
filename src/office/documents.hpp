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

// A document name from the server made fit to propose in a save dialog,
// which takes a separator in the name as a path (and Return then saves
// wherever it points): separators and control characters become '_', and a
// name that is empty, "." or ".." becomes the fallback "dosya".
std::string proposed_file_name(std::string_view server_name);

}  // namespace zelvane::office
