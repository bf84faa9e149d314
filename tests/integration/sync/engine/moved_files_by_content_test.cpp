// Files moved where identities do not last (overlayfs, exFAT through FUSE):
// each gone file is found at a new place by its content alone. Many files of
// one size must still be told apart by what they hold, and a content at two
// new places (a copy) moves no node.

#include "engine_fixture.hpp"
#include "support/mounts.hpp"

namespace zelvane::sync::testing {
namespace {

TEST_F(EngineTest, FilesOfOneSizeMovedWithoutLastingIdentitiesEachTakeTheirOwnNode) {
  on_mounted_kinds([&](test::Mount::Kind) {
    auto& p = pair();
    // One size for all: only the content tells them apart.
    for (int i = 1; i <= 6; ++i) p.put("A/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    p.put("B/g.txt", "content 7");
    p.ok();
    const auto before = p.rids({"A/f1.txt", "A/f2.txt", "A/f3.txt", "A/f4.txt", "A/f5.txt", "A/f6.txt", "B/g.txt"});
    // Moved out under other names, in another order than their names'.
    for (const int i : {3, 1, 5, 2, 4}) p.mv("A/f" + std::to_string(i) + ".txt", "N/n" + std::to_string(6 - i) + ".txt");
    // Copied to two new places and gone: either could be it.
    std::filesystem::copy_file(p.at("A/f6.txt"), p.at("N/c1.txt"));
    p.mv("A/f6.txt", "N/c2.txt");
    server().clear_journal();
    const auto s = p.ok();
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.moved, 5u) << journal_text();
    for (int i = 1; i <= 5; ++i) {
      const std::string now = "N/n" + std::to_string(6 - i) + ".txt";
      EXPECT_EQ(p.rid(now), before.at("A/f" + std::to_string(i) + ".txt")) << now << journal_text();
    }
    for (const std::string copy : {"N/c1.txt", "N/c2.txt"}) {
      ASSERT_TRUE(p.rid(copy)) << copy << journal_text();
      EXPECT_NE(*p.rid(copy), before.at("A/f6.txt")) << copy << " took the node of a file with two copies";
    }
    EXPECT_EQ(p.rid("B/g.txt"), before.at("B/g.txt"));
    for (int quiet = 0; quiet < 2 && p.local() != p.remote(); ++quiet) p.ok();
    EXPECT_EQ(p.remote(), p.local()) << journal_text();
    const auto q = p.ok();
    EXPECT_EQ(q.uploaded + q.downloaded + q.moved + q.deleted_remote, 0u);
    start_afresh();
  });
}

}  // namespace
}  // namespace zelvane::sync::testing
