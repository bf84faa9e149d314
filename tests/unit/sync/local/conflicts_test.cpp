/*
 * Checks how conflict copies are named and placed, and when a local folder counts as changed
 * against its bases. The naming tests compare whole names that hold a clock time, so their fixture
 * pins the time zone. Placing runs on real files through a SafeRoot, while the subtree test sets
 * hand-written tree and base maps beside one real file. The device name gets its environment as a
 * function, which leaves the process's own variables alone.
 */
#include "sync/local/conflicts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/temp_dir.hpp"
#include "unit/sync/local/fs_tree.hpp"

namespace zelvane::sync {
namespace {

using testing::put;
using testing::slurp;
using namespace std::chrono_literals;

// 2025-03-07 14:05:30 UTC.
const core::SysTime kWhen{std::chrono::sys_days{std::chrono::year{2025} / 3 / 7}.time_since_epoch() + 14h + 5min +
                          30s};

// TZ belongs to the whole process: it is forced to UTC so that 14:05:30 UTC reads as 14.05 in
// names on any machine, and put back afterwards for the tests that follow.
class ConflictNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ is removed again, not set to some value; the optional keeps the two cases apart.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// The name splits at its last dot, and a dot in first place starts no extension. Of the device
// name, letters and digits of any script and the hyphen stay, up to 24 characters (a to x); if
// nothing stays, its two surrounding spaces do.
TEST_F(ConflictNames, Template) {
  struct Case {
    const char* name;
    const char* device;
    const char* expected;
  };
  const Case cases[] = {
      {"report.docx", "D", "report (S D 2025-03-07 14.05).docx"},
      {"notes.txt", "Dev_PC.local", "notes (S DevPClocal 2025-03-07 14.05).txt"},
      {".bashrc", "D", ".bashrc (S D 2025-03-07 14.05)"},
      {"archive.tar.gz", "D", "archive.tar (S D 2025-03-07 14.05).gz"},
      {"README", "D", "README (S D 2025-03-07 14.05)"},
      {"x.txt", "abcdefghijklmnopqrstuvwxyzABCD", "x (S abcdefghijklmnopqrstuvwx 2025-03-07 14.05).txt"},
      {"x.txt", "_. !", "x (S  2025-03-07 14.05).txt"},
      {"x.txt", "Çalışma-Ⅻ٣", "x (S Çalışma-Ⅻ٣ 2025-03-07 14.05).txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_file_name(c.name, "S", c.device, kWhen), c.expected) << c.name;
  }
}

TEST_F(ConflictNames, LongNamesStayWithinTheLimit) {
  const std::string tail = " (S D 2025-03-07 14.05).txt";
  // 150 characters of stem fit when they are ASCII...
  const std::string ascii(200, 'a');
  EXPECT_EQ(conflict_file_name(ascii + ".txt", "S", "D", kWhen), std::string(150, 'a') + tail);
  // ...but 150 three-byte characters do not: the stem is cut between characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // €
  const std::string name = conflict_file_name(wide + ".txt", "S", "D", kWhen);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(tail));
  EXPECT_EQ((name.size() - tail.size()) % 3, 0u);
  // The tail takes 27 bytes, which leaves 255 - 27 = 228 for the stem: 76 whole characters of
  // three bytes.
  EXPECT_EQ(name.size() - tail.size(), 228u);
  // Even an extension of 250 bytes gives a name the file system can hold.
  EXPECT_LE(conflict_file_name("a." + std::string(250, 'e'), "S", "D", kWhen).size(), 255u);
}

TEST(DeviceName, Sources) {
  test::TempDir dir;
  const auto hostname = dir.path() / "hostname";
  put(hostname, "  box-7\n");
  // Answers with the first value for COMPUTERNAME and with the second for any other key.
  auto env = [](std::optional<std::string> computer, std::optional<std::string> host) {
    return [=](const char* key) { return std::string_view(key) == "COMPUTERNAME" ? computer : host; };
  };
  EXPECT_EQ(device_name_from(env(" pc1 ", "h"), hostname), "pc1");
  EXPECT_EQ(device_name_from(env("   ", "h"), hostname), "masaustu");  // the next source is not tried
  EXPECT_EQ(device_name_from(env(std::nullopt, "\thost\t"), hostname), "host");
  EXPECT_EQ(device_name_from(env(std::nullopt, std::nullopt), hostname), "box-7");
  EXPECT_EQ(device_name_from(env(std::nullopt, std::nullopt), dir.path() / "none"), "masaustu");
}

// The second copy finds its name taken and gets " (2)" before the extension, so neither content is
// lost.
TEST(ConflictCopies, TwoInOneMinuteKeepBoth) {
  test::TempDir dir;
  put(dir.path() / "d/notes.txt", "first");
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  const std::string copy = "notes (S D 2025-03-07 14.05).txt";
  EXPECT_EQ(move_aside_as_conflict(*root, "d/notes.txt", "d", copy).value(), "d/" + copy);
  put(dir.path() / "d/notes.txt", "second");
  EXPECT_EQ(move_aside_as_conflict(*root, "d/notes.txt", "d", copy).value(),
            "d/notes (S D 2025-03-07 14.05) (2).txt");
  EXPECT_EQ(slurp(dir.path() / "d" / copy), "first");
  EXPECT_EQ(slurp(dir.path() / "d/notes (S D 2025-03-07 14.05) (2).txt"), "second");
  EXPECT_EQ(move_aside_as_conflict(*root, "d/gone", "d", copy).error().kind, SyncError::Kind::Io);
}

TEST(ConflictCopies, SubtreeChange) {
  test::TempDir dir;
  put(dir.path() / "f/a", "x");
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root.has_value());
  LocalTree tree{{"f", {"f", 0, 1, true}}, {"f/a", {"f/a", 1, 5, false}}, {"f b", {"f b", 1, 7, false}}};
  BaseMap base{{"f", {"1", true, "", 0, 0}}, {"f/a", {"2", false, "", 1, 5}}};
  HashCache cache;
  // "f b" has no base, so counting it by its bare prefix "f" would report a change here.
  EXPECT_FALSE(*local_subtree_changed(*root, base, "f", tree, cache, StatProof(base, tree)));  // "f b" is not inside f
  tree["f/new"] = {"f/new", 0, 0, false};
  EXPECT_TRUE(*local_subtree_changed(*root, base, "f", tree, cache, StatProof(base, tree)));
  // Taken out again so that the last answer rests on f/a alone. Each call builds a new StatProof,
  // as the maps differ between calls.
  tree.erase("f/new");
  base["f/a"].mtime = 6;  // time moved: the content decides
  EXPECT_TRUE(*local_subtree_changed(*root, base, "f", tree, cache, StatProof(base, tree)));
}

}  // namespace
}  // namespace zelvane::sync
