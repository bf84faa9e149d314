// document_args and the hidden flag against real files in a temporary folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/files.hpp"
#include "shell/start_args.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::shell {
namespace {

class StartArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // b.XLSX shows that an extension in capitals still counts, e.pdf one that is refused. A failed
    // write ends SetUp, and the test body is then skipped.
    for (const char* n : {"a.docx", "b.XLSX", "c d.odt", "e.pdf"}) ASSERT_TRUE(core::write_atomic(dir.path() / n, "x", false));
    // A folder whose name ends like a document's: Table expects it dropped, so the name alone does
    // not decide.
    std::filesystem::create_directory(dir.path() / "folder.docx");
  }
  std::string p(const char* name) const { return (dir.path() / name).string(); }
  test::TempDir dir;
};

TEST_F(StartArgsTest, Table) {
  const std::string a = p("a.docx");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"prog"}, {}},
      {{a}, {}},  // the program's own path is never a document
      {{"prog", a, "file://" + a}, {a}},
      {{"prog", "file://" + p("c%20d.odt")}, {p("c d.odt")}},
      {{"prog", "FILE://" + a}, {}},
      {{"prog", "zelvanetarsel://chat", "mailto:x@y", "--hidden", a}, {a}},
      {{"prog", p("missing.docx"), p("folder.docx"), p("e.pdf"), p("b.XLSX")}, {p("b.XLSX")}},
      {{"prog", a, dir.path().string() + "//./a.docx", a + "/"}, {a}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_args(c.args), c.kept) << ::testing::PrintToString(c.args);
  }
}

TEST_F(StartArgsTest, KeepsTheFirstTenInOrder) {
  std::vector<std::string> args{"prog"};
  std::vector<std::string> expect;
  // n0 to n11 all exist, so nothing but the limit of ten can drop n10 and n11.
  for (int i = 0; i < 12; ++i) {
    const auto f = dir.path() / ("n" + std::to_string(i) + ".txt");
    ASSERT_TRUE(core::write_atomic(f, "x", false));
    args.push_back(f.string());
    if (i < 10) expect.push_back(f.string());
  }
  EXPECT_EQ(document_args(args), expect);
}

TEST_F(StartArgsTest, RelativePathStaysRelative) {
  // The working folder belongs to the whole process, so it is put back for later tests. EXPECT,
  // unlike ASSERT, lets a failed comparison still reach that step.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(document_args({"prog", "a.docx"}), std::vector<std::string>{"a.docx"});
  std::filesystem::current_path(old);
}

TEST(HiddenFlag, ExactBytesAnywhere) {
  EXPECT_TRUE(hidden_flag({"prog", "x.docx", "--hidden"}));
  EXPECT_FALSE(hidden_flag({"prog", "--Hidden", "--hidden=1"}));
  EXPECT_FALSE(start_args({"prog"}).hidden);
}

}  // namespace
}  // namespace zelvane::shell
