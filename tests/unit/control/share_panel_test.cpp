/*
 * Checks the data that passes between the share panel and the program: the payload shown, the
 * title taken from it, the messages its actions produce and the file that keeps its position. Bad
 * input yields false, a default title or nullopt.
 */
#include "control/share_panel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::control {
namespace {

using core::json::Value;

// Needs bytes to be at least 21, since the unsigned subtraction below would wrap. For 32768 it
// pads with 32747 letters.
Value payload_of_size(std::size_t bytes) {
  // {"state":{},"pad":"..."} is 21 bytes without the padding.
  Value v = Value::object();
  v["state"] = Value::object();
  v["pad"] = std::string(bytes - 21, 'a');
  return v;
}

TEST(SharePayload, Validity) {
  // Proves the helper's size first, so that the next two checks really sit on both sides of the
  // 32768-byte limit.
  EXPECT_EQ(core::json::dump_compact(payload_of_size(32768)).size(), 32768u);
  EXPECT_TRUE(valid_share_payload(payload_of_size(32768)));
  EXPECT_FALSE(valid_share_payload(payload_of_size(32769)));
  EXPECT_TRUE(valid_share_payload(*core::json::parse(R"({"state":{}})")));
  for (const char* bad : {R"({"state":[]})", R"([{"state":{}}])", R"({"labels":{}})", R"("x")", "null"}) {
    EXPECT_FALSE(valid_share_payload(*core::json::parse(bad))) << bad;
  }
}

TEST(SharePayload, Title) {
  std::string long_title;
  // 90 characters of two bytes make 180 bytes; the title keeps 80 characters, which is 160 bytes.
  for (int i = 0; i < 90; ++i) long_title += "ş";
  Value p = Value::object();
  p["labels"]["title"] = long_title;
  EXPECT_EQ(panel_title(p), long_title.substr(0, 160));  // 80 two-byte characters
  // A title that is not a string is treated like a missing one.
  p["labels"]["title"] = 5;
  EXPECT_EQ(panel_title(p), "Zelvane Tarsel");
  EXPECT_EQ(panel_title(Value::object()), "Zelvane Tarsel");
}

TEST(SharePanelAction, Messages) {
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  EXPECT_EQ(core::json::dump_compact(*panel_message("react", heart)), R"({"type":"react","emoji":")" + heart + "\"}");
  EXPECT_FALSE(panel_message("react", std::string("\xE2\x9D\xA4")));  // the heart without its selector
  EXPECT_FALSE(panel_message("react", std::nullopt));
  EXPECT_FALSE(panel_message("Leave", std::nullopt));
  // The emoji is left out of the message for an action that does not use it.
  EXPECT_EQ(core::json::dump_compact(*panel_message("leave", heart)), R"({"type":"leave"})");
  // The && makes the script do nothing when the page has not defined the function.
  EXPECT_EQ(panel_message_script(*panel_message("focus", std::nullopt)),
            R"(window.__zelvaneSharePanel && window.__zelvaneSharePanel({"type":"focus"}))");
}

TEST(SharePanelFile, ReadsBothFormsAndWritesCompact) {
  test::TempDir dir;
  const auto file = dir.path() / "deep" / "share-panel.json";
  // The "deep" directory does not exist yet, so writing has to create it.
  write_panel_pos(file, {812, 12.5});
  EXPECT_EQ(*core::read_file(file), R"({"x":812.0,"y":12.5})");
  EXPECT_EQ(read_panel_pos(file), (Pos{812, 12.5}));
  struct Case {
    const char* text;
    std::optional<Pos> pos;
  } cases[] = {
      {R"({"y":2,"x":1,"z":true})", Pos{1, 2}},
      {"[3, 4.5]", Pos{3, 4.5}},
      {R"({"x":1})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"({"x":1,"y":2} x)", std::nullopt},
      {"[1,2,3]", std::nullopt},
  };
  // An object may hold extra members in any order, but an array needs exactly two numbers, and
  // text after the JSON voids the file.
  for (const auto& c : cases) {
    // A failed write must stop the test, or the previous case's content would be read instead.
    ASSERT_TRUE(core::write_atomic(file, c.text, false));
    EXPECT_EQ(read_panel_pos(file), c.pos) << c.text;
  }
  EXPECT_EQ(read_panel_pos(dir.path() / "missing.json"), std::nullopt);
  // A FIFO in its place reads as nothing instead of waiting for a writer.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_panel_pos(fifo), std::nullopt);
}

}  // namespace
}  // namespace zelvane::control
