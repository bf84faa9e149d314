#pragma once
// The two scripts a secure-browser view runs before any page script: the
// policy (clipboard, print, uploads; every frame) and the overlay
// (watermark, toolbar, inactivity lock; top frame only). Each holds
// "__CFG__" once, where its configuration goes as JSON.
//
// Threading: pure; any thread.

#include <array>
#include <string>
#include <string_view>

#include "securebrowser/gateway.hpp"

namespace zelvane::securebrowser {

extern const std::string_view SECURE_POLICY_SCRIPT;
extern const std::string_view SECURE_OVERLAY_SCRIPT;

// PolicyConfig {clipboard, print, uploads} put into the policy script.
std::string policy_script(const Dlp& dlp);

// OverlayConfig {watermark, timeoutMs, lockUrl, l} put into the overlay
// script; labels are back, forward, reload and address.
std::string overlay_script(const OpenArgs& args, const std::array<std::string, 4>& labels);

}  // namespace zelvane::securebrowser
