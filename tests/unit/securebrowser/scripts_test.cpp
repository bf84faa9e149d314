/*
 * Tests the policy script and the overlay script through the JSON configuration that takes the
 * place of __CFG__ in their templates. config_in cuts that JSON out of the finished script, and
 * the tests compare parsed values, so spacing and member order do not matter.
 */
#include "securebrowser/scripts.hpp"

#include <gtest/gtest.h>

namespace zelvane::securebrowser {
namespace {

const std::array<std::string, 4> kLabels = {"Back", "Forward", "Reload", "Address"};

// The JSON text that replaced "__CFG__" in the script.
std::string config_in(const std::string& script, std::string_view original) {
  // Text before and after the 7-character placeholder is the same in both scripts, so removing the
  // lengths of those two parts leaves the configuration. This holds only while the placeholder is
  // the one thing replaced.
  const auto at = original.find("__CFG__");
  const auto tail = original.substr(at + 7);
  return script.substr(at, script.size() - at - tail.size());
}

TEST(Scripts, PolicyConfigCarriesTheThreeSwitches) {
  Dlp dlp;
  dlp.disable_clipboard = true;
  dlp.block_uploads = true;
  const auto cfg = core::json::Value::parse(config_in(policy_script(dlp), SECURE_POLICY_SCRIPT));
  EXPECT_EQ(cfg, core::json::Value::parse(R"({"clipboard":true,"print":false,"uploads":true})"));
}

TEST(Scripts, OverlayConfigCleansWatermarkAndCapsTimeout) {
  // 5000 minutes would be 300,000,000 ms and is capped at 86,400,000, one day; 0 stays 0. With the
  // watermark switched off, its text is not passed on.
  struct Case {
    bool watermark;
    std::string text;
    std::uint32_t minutes;
    std::string expect_watermark;
    std::uint64_t expect_ms;
  } cases[] = {
      {false, "ignored", 0, "", 0},
      {true, "a\nb<b>", 5000, "ab<b>", 86400000},
      {true, "x", 1, "x", 60000},
  };
  for (const auto& c : cases) {
    OpenArgs args;
    args.dlp.watermark = c.watermark;
    args.dlp.session_timeout_min = c.minutes;
    args.watermark_text = c.text;
    const auto cfg = core::json::Value::parse(config_in(overlay_script(args, kLabels), SECURE_OVERLAY_SCRIPT));
    EXPECT_EQ(cfg["watermark"], c.expect_watermark);
    EXPECT_EQ(cfg["timeoutMs"].get<std::uint64_t>(), c.expect_ms);
    EXPECT_EQ(cfg["lockUrl"], "app://localhost/sb.html?state=locked&host=&reason=timeout");
    EXPECT_EQ(cfg["l"], core::json::Value::parse(R"(["Back","Forward","Reload","Address"])"));
  }
}

}  // namespace
}  // namespace zelvane::securebrowser
