#include "sync/local/safe_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "unit/sync/local/fs_tree.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    put(dir.path() / "root/a/f.txt", "root file");
    put(dir.path() / "outside/f.txt", "outside");
    put(dir.path() / "outside/secret", "s");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root/link");
    auto r = SafeRoot::open(dir.path() / "root");
    ASSERT_TRUE(r.has_value());
    root.emplace(std::move(*r));
  }
  fs::path at(const char* rel) const { return dir.path() / "root" / rel; }

  test::TempDir dir;
  std::optional<SafeRoot> root;
};

TEST_F(SafeFs, NeverResolvesThroughALink) {
  EXPECT_FALSE(root->open_read("link/f.txt").has_value());
  EXPECT_FALSE(root->create_new("link/new").has_value());
  EXPECT_FALSE(root->make_dirs("link/x/y").has_value());
  EXPECT_FALSE(root->rename_new("a/f.txt", "link/moved").has_value());
  EXPECT_FALSE(root->rename_new("link/secret", "stolen").has_value());
  EXPECT_FALSE(root->open_read("link").has_value());  // the link itself is no file either
  EXPECT_TRUE(root->stat("link")->symlink);
  // remove_tree removes the link, never what it points to.
  ASSERT_TRUE(root->remove_tree("link").has_value());
  EXPECT_EQ(slurp(dir.path() / "outside/secret"), "s");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
}

TEST_F(SafeFs, RefusesPathsThatLeaveTheRoot) {
  for (const char* bad : {"", "../outside/f.txt", "a/../../outside/f.txt", "./a/f.txt", "a//f.txt", "/etc/passwd",
                          "a/f.txt/"}) {
    EXPECT_EQ(root->open_read(bad).error().code, EINVAL) << bad;
  }
}

TEST_F(SafeFs, RenameNeverReplacesWhatItDidNotSee) {
  put(at("a/g.txt"), "other");
  EXPECT_EQ(root->rename_new("a/f.txt", "a/g.txt").error().code, EEXIST);
  EXPECT_EQ(slurp(at("a/g.txt")), "other");

  // A target that was seen may be replaced while it is unchanged...
  const auto seen = root->stat("a/g.txt");
  ASSERT_TRUE(seen.has_value());
  put(at("a/tmp1"), "new");
  ASSERT_TRUE(root->rename_over("a/tmp1", "a/g.txt", *seen).has_value());
  EXPECT_EQ(slurp(at("a/g.txt")), "new");
  // ...but not once it changed since the round looked at it.
  const auto seen2 = root->stat("a/g.txt");
  put(at("a/g.txt"), "edited by the user");
  put(at("a/tmp2"), "stale download");
  EXPECT_EQ(root->rename_over("a/tmp2", "a/g.txt", *seen2).error().code, ESTALE);
  EXPECT_EQ(slurp(at("a/g.txt")), "edited by the user");
  // With nothing seen, the target must still be absent.
  EXPECT_EQ(root->rename_over("a/tmp2", "a/g.txt", std::nullopt).error().code, EEXIST);
}

// A file moves aside only while it is the one seen, and never over anything.
TEST_F(SafeFs, MovesAFileOnlyWhileItIsAsSeen) {
  const auto seen = root->stat("a/f.txt");
  ASSERT_TRUE(seen.has_value());
  put(at("a/taken"), "other");
  EXPECT_EQ(root->move_if_as_seen("a/f.txt", "a/taken", *seen).error().code, EEXIST);
  EXPECT_EQ(slurp(at("a/taken")), "other");
  put(at("a/f.txt"), "saved, a size of its own");
  EXPECT_EQ(root->move_if_as_seen("a/f.txt", "a/aside", *seen).error().code, ESTALE);
  EXPECT_FALSE(fs::exists(at("a/aside")));
  const auto now = root->stat("a/f.txt");
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(root->move_if_as_seen("a/f.txt", "a/aside", *now).has_value());
  EXPECT_EQ(slurp(at("a/aside")), "saved, a size of its own");
  EXPECT_EQ(root->move_if_as_seen("a/f.txt", "a/again", *now).error().code, ENOENT);
  EXPECT_EQ(root->move_if_as_seen("a", "b", *now).error().code, ESTALE);  // a folder is no file seen
}

// Where the file system refuses to replace in the same step (this one does),
// the strict rename moves only onto an empty place.
TEST_F(SafeFs, TheStrictRenameNeverReplaces) {
  put(at("a/g.txt"), "other");
  EXPECT_EQ(root->rename_new_strict("a/f.txt", "a/g.txt").error().code, EEXIST);
  EXPECT_EQ(slurp(at("a/g.txt")), "other");
  EXPECT_EQ(slurp(at("a/f.txt")), "root file");
  ASSERT_TRUE(root->rename_new_strict("a/f.txt", "h.txt").has_value());
  EXPECT_EQ(slurp(at("h.txt")), "root file");
  EXPECT_FALSE(root->rename_new_strict("h.txt", "link/h.txt").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "outside/h.txt"));
}

TEST_F(SafeFs, NumberedVariantsKeepEveryItem) {
  put(at("a/one"), "1");
  put(at("a/two"), "2");
  put(at("a/three"), "3");
  put(at("a/copy.txt"), "0");
  EXPECT_EQ(root->rename_numbered("a/one", "a/copy.txt").value(), "a/copy (2).txt");
  EXPECT_EQ(root->rename_numbered("a/two", "a/copy.txt").value(), "a/copy (3).txt");
  EXPECT_EQ(root->rename_numbered("a/three", "a/new.txt").value(), "a/new.txt");
  EXPECT_EQ(slurp(at("a/copy.txt")), "0");
  EXPECT_EQ(slurp(at("a/copy (2).txt")), "1");
  EXPECT_EQ(slurp(at("a/copy (3).txt")), "2");
}

TEST(NumberedVariant, StaysWithinTheNameLimit) {
  EXPECT_EQ(numbered_variant("report.docx", 2), "report (2).docx");
  EXPECT_EQ(numbered_variant(".bashrc", 3), ".bashrc (3)");
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xBC";  // 240 bytes of ü
  long_name += ".txt";
  const std::string v = numbered_variant(long_name, 12);
  EXPECT_LE(v.size(), 255u);
  EXPECT_TRUE(v.ends_with(" (12).txt"));
  EXPECT_EQ((v.size() - 9) % 2, 0u);  // cut between two characters, never inside one
}

TEST_F(SafeFs, ReadsOnlyRegularFilesWithoutBlocking) {
  ASSERT_EQ(::mkfifo(at("a/pipe").c_str(), 0600), 0);
  EXPECT_EQ(root->open_read("a/pipe").error().code, EINVAL);  // a blocking open would hang
  EXPECT_EQ(root->open_read("a").error().code, EINVAL);
  EXPECT_EQ(root->open_file("a/pipe").error().code, EINVAL);
  EXPECT_TRUE(root->open_read("a/f.txt").has_value());
}

// An open file's later look at its path: the open file itself while the
// path still names it (a write in place shows in size and time), another
// item once a file is saved over it or a link swapped in, an error once it
// is gone; in the root and in a folder below it alike.
TEST_F(SafeFs, AnOpenFileLooksAgainAtItsPath) {
  enum class Edit { None, InPlace, SavedOver, Link, Removed };
  const struct {
    const char* rel;
    Edit edit;
    bool same;
  } cases[] = {{"top.txt", Edit::None, true},       {"a/in.txt", Edit::None, true},
               {"top.txt", Edit::InPlace, true},    {"a/in.txt", Edit::SavedOver, false},
               {"top.txt", Edit::SavedOver, false}, {"a/in.txt", Edit::Link, false},
               {"top.txt", Edit::Removed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " " + std::to_string(static_cast<int>(c.edit)));
    put(at(c.rel), "12345");
    auto file = root->open_file(c.rel);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->opened().regular);
    EXPECT_EQ(file->opened().size, 5u);
    const fs::path path = at(c.rel);
    switch (c.edit) {
      case Edit::None: break;
      case Edit::InPlace: std::ofstream(path, std::ios::binary | std::ios::app) << "678"; break;
      case Edit::SavedOver:
        put(path.string() + ".new", "12345");
        fs::rename(path.string() + ".new", path);
        break;
      case Edit::Link:
        fs::remove(path);
        fs::create_symlink(dir.path() / "outside/f.txt", path);
        break;
      case Edit::Removed: fs::remove(path); break;
    }
    const auto look = file->look_at_path();
    if (c.edit == Edit::Removed) {
      ASSERT_FALSE(look.has_value());
      EXPECT_EQ(look.error().code, ENOENT);
      continue;
    }
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(look->same_file, c.same);
    EXPECT_EQ(look->item.symlink, c.edit == Edit::Link);
    if (c.same) {
      EXPECT_EQ(look->item.size, c.edit == Edit::InPlace ? 8u : 5u);
    }
    char buf[16];
    const auto n = read_some(*file, buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), c.edit == Edit::InPlace ? "12345678" : "12345");  // the open file's bytes
    fs::remove(path);
  }
}

TEST_F(SafeFs, CreatesFoldersAndFiles) {
  ASSERT_TRUE(root->make_dirs("n/m/o").has_value());
  EXPECT_TRUE(fs::is_directory(at("n/m/o")));
  EXPECT_TRUE(root->make_dirs("n/m/o").has_value());
  EXPECT_EQ(root->make_dirs("a/f.txt/x").error().code, ENOTDIR);
  EXPECT_EQ(root->make_dirs("a/f.txt").error().code, ENOTDIR);
  ASSERT_TRUE(root->create_new("n/file").has_value());
  EXPECT_EQ(root->create_new("n/file").error().code, EEXIST);
  ASSERT_TRUE(root->remove_file("n/file").has_value());
  ASSERT_TRUE(root->remove_tree("n").has_value());
  EXPECT_FALSE(fs::exists(at("n")));
}

TEST(MtimeNs, ClampsToTheRange) {
  EXPECT_EQ(mtime_ns(1, 5), 1'000'000'005);
  EXPECT_EQ(mtime_ns(-1, 999'999'999), 0);
  EXPECT_EQ(mtime_ns(9'223'372'036, 854'775'807), INT64_MAX);
  EXPECT_EQ(mtime_ns(9'223'372'037, 0), INT64_MAX);  // past 2262
  EXPECT_EQ(mtime_ns(INT64_MAX, 0), INT64_MAX);
}

}  // namespace
}  // namespace zelvane::sync
