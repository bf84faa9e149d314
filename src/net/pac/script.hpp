#pragma once
// The PAC script in use: its engine, helper caches and entry point, how one
// is built from a loaded text and how one proxy question is answered.
//
// Threading: a PacScript lives and is used on the PAC worker thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/pac/engine.hpp"
#include "net/pac/helpers.hpp"

namespace zelvane::net::pac {

enum class PacEntry { FindProxyForURLEx, FindProxyForURL };

std::string_view entry_name(PacEntry e) noexcept;

struct PacScript {
  // The engine goes first on destruction: finalizers may still call natives.
  std::unique_ptr<PacHelpers> helpers;
  std::unique_ptr<Engine> engine;
  PacEntry entry = PacEntry::FindProxyForURL;
};

// One load attempt from an already loaded text. The error is the full text
// that follows "PAC yüklenemedi: ".
core::Result<std::unique_ptr<PacScript>> build_pac_script(std::string_view text, const PacLimits& limits,
                                                          PacEnv env);

// The answer for one request: none for a direct connection, else a proxy URL.
// A failure is logged ("PAC değerlendirme hatası") and answered direct.
// `fatal` is set when the engine hit a fatal error and must be dropped.
std::optional<std::string> evaluate_pac(PacScript* script, const std::string& url, const std::string& host,
                                        bool* fatal = nullptr);

// "PROXY p:8080; DIRECT" and the like, to a proxy URL or none (direct).
std::optional<std::string> parse_pac_result(std::string_view text);

}  // namespace zelvane::net::pac
