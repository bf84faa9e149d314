// The table of linked documents and its file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/files.hpp"
#include "office/links.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::office {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(OfficeLinks, RememberPutsTheNodeInFrontOnceAndKeepsFiveHundred) {
  OfficeLinks links;
  remember_office_link(links, "n1", "/a/one.docx");
  remember_office_link(links, "n2", "/a/one.docx");  // same path, other node: both stay
  remember_office_link(links, "n1", "/b/copy.docx");
  EXPECT_EQ(links, (OfficeLinks{{"n1", "/b/copy.docx"}, {"n2", "/a/one.docx"}}));

  remember_office_link(links, "n3", std::string("/c/\xff.odt"));
  EXPECT_EQ(links.front().second, "/c/\xEF\xBF\xBD.odt");

  for (int i = 0; i < 600; ++i) links.emplace_back("old" + std::to_string(i), "/p");
  ASSERT_EQ(links.size(), 603u);
  remember_office_link(links, "new", "/n");
  ASSERT_EQ(links.size(), kMaxOfficeLinks);
  EXPECT_EQ(links.front(), (Pair{"new", "/n"}));
  EXPECT_EQ(links.back().first, "old495");
}

TEST(OfficeLinks, FileTextIsCompactNodeIdFirstAndLoadsBack) {
  test::TempDir dir;
  const auto file = dir.path() / "data" / "office-links.json";
  OfficeLinks links{{"n1", "/home/u/Rapor \"1\".docx"}, {"n2", "/b.odt"}};
  save_office_links(links, file);
  EXPECT_EQ(core::read_file(file).value_or(""), R"({"items":[["n1","/home/u/Rapor \"1\".docx"],["n2","/b.odt"]]})");
  EXPECT_EQ(load_office_links(file), links);
  save_office_links({}, file);
  EXPECT_EQ(core::read_file(file).value_or(""), R"({"items":[]})");
}

TEST(OfficeLinks, LoadKeepsWhatTheFileHoldsOrNothing) {
  struct Case {
    const char* name;
    std::string text;
    OfficeLinks expected;
  };
  const Case cases[] = {
      {"duplicates kept", R"({"items":[["n1","/a"],["n1","/b"]]})", {{"n1", "/a"}, {"n1", "/b"}}},
      {"other member first", R"( {"x":{"deep":[1,2]},"items":[["n1","/a"]]} )", {{"n1", "/a"}}},
      {"array form", R"([[["n1","/a"]]])", {{"n1", "/a"}}},
      {"three strings", R"({"items":[["n1","/a","z"]]})", {}},
      {"one string", R"({"items":[["n1"]]})", {}},
      {"not strings", R"({"items":[["n1",2]]})", {}},
      {"empty array", "[]", {}},
      {"text after the value", R"({"items":[["n1","/a"]]}x)", {}},
      {"items twice", R"({"items":[],"items":[["n1","/a"]]})", {}},
      {"no items", R"({"other":1})", {}},
      {"not UTF-8", "{\"items\":[[\"n1\",\"/\xff\"]]}", {}},
      {"empty file", "", {}},
  };
  test::TempDir dir;
  const auto file = dir.path() / "office-links.json";
  for (const auto& c : cases) {
    ASSERT_TRUE(core::write_atomic(file, c.text, false));
    EXPECT_EQ(load_office_links(file), c.expected) << c.name;
  }
}

TEST(OfficeLinks, LoadTakesAllOfALongFileAndRefusesWhatIsNoRegularFile) {
  test::TempDir dir;
  const auto file = dir.path() / "office-links.json";
  std::string text = R"({"items":[)";
  for (int i = 0; i < 600; ++i) text += (i ? "," : "") + std::string("[\"n") + std::to_string(i) + "\",\"/p\"]";
  ASSERT_TRUE(core::write_atomic(file, text + "]}", false));
  auto links = load_office_links(file);
  EXPECT_EQ(links.size(), 600u);
  remember_office_link(links, "fresh", "/f");
  EXPECT_EQ(links.size(), kMaxOfficeLinks);

  // A FIFO in the file's place would stall a plain read at start-up.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(load_office_links(fifo).empty());
  EXPECT_TRUE(load_office_links(dir.path() / "missing.json").empty());
}

TEST(OfficeLinks, SaveIntoAnUnusableFolderFailsQuietlyAndLeavesTheTable) {
  test::TempDir dir;
  const auto blocker = dir.path() / "not-a-dir";
  ASSERT_TRUE(core::write_atomic(blocker, "x", false));
  OfficeLinks links{{"n1", "/a"}};
  save_office_links(links, blocker / "office-links.json");
  EXPECT_EQ(links, (OfficeLinks{{"n1", "/a"}}));
  EXPECT_EQ(core::read_file(blocker).value_or(""), "x");
}

}  // namespace
}  // namespace zelvane::office
