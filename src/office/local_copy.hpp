#pragma once
// Saving a Vaulto document as a local file: the node's name, a save dialog
// that starts where the document was last linked, and a download that goes
// to a private temporary file beside the destination and replaces the
// destination only once it is complete and synced.
//
// Threading: save_local_copy_of_node and download_node_content block on the
// network, the disk and the dialog: run them on the blocking pool, never on
// the main thread. document_id_from_url is pure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/tarsel.hpp"
#include "office/office_env.hpp"

namespace zelvane::office {

// The document id of a main-window address: /docs/{id}, /sheets/{id},
// /slides/{id} or /office/{any}/{id}, the id in UUID form (36 bytes of
// hexadecimal digits and '-'); none for anything else.
std::optional<std::string> document_id_from_url(std::string_view url);

// The saved path, none when the dialog was cancelled, or the answer text:
// "not-linked", "invalid", "no-document", "channel closed" or a TarselError's.
core::Result<std::optional<std::string>> save_local_copy_of_node(const OfficeEnv& env,
                                                                 const std::optional<std::string>& node_id);

// The node's content into dest. Written to ".~zelvane-{pid}-{n}.part" in
// dest's folder, created exclusively (never through a planted link, never
// shared with a concurrent copy), synced, then renamed over dest; on any
// failure before the rename the temporary file is removed and dest untouched.
net::TarselResult<void> download_node_content(const net::TarselSession& session, std::string_view node_id,
                                              const std::filesystem::path& dest);

// The prefix folder sync ignores, so a half-written copy is never uploaded.
inline constexpr std::string_view kPartPrefix = ".~zelvane-";

}  // namespace zelvane::office
