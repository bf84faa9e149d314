// The mass-delete guard's limit: a quarter of the synced entries, at least 50.

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/engine/guard.hpp"

namespace zelvane::sync {
namespace {

TEST(DeleteGuard, HoldsOnlyAboveTheLimit) {
  struct Row {
    int entries, deleted;
    bool read_only, held;
  };
  // A quarter of 100 is 25, so the floor of 50 decides there: 50 deletions pass and 51 are held.
  // At 1000 entries the quarter, 250, decides. The read-only row loses all 100 entries and still
  // must not be held.
  const std::vector<Row> rows = {
      {100, 50, false, false}, {100, 51, false, true}, {1000, 250, false, false},
      {1000, 251, false, true}, {100, 100, true, false},
  };
  test::TempDir dir;
  test::FakeClock clock;
  auto root = SafeRoot::open(dir.path());
  ASSERT_TRUE(root);
  const PairConfig config{dir.path(), "root", {}, std::nullopt};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.entries) + " entries, " + std::to_string(row.deleted) + " deleted");
    PairState state;
    // Must not survive the guard: the size check below expects 0 where nothing is held, and 51
    // rather than 52 in the second row.
    state.pending_deletes = {"stale"};
    RoundContext ctx{state, "pc", {}, config, nullptr, nullptr, DeleteDecision::None, core::Lang::En};
    RoundStats stats;
    stats.read_only = row.read_only;
    RoundWork w(ctx, stats, *root, clock);
    for (int i = 0; i < row.entries; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "f%05d", i);
      const std::string id = "id" + std::to_string(i);
      state.entries[key] = Base{id, false, "s", 1, 1};
      state.tree[id] = RNode{id, "root", "file", key, 1, "s", std::nullopt, {}};
      w.remote[key] = &state.tree[id];
      // The first row.deleted keys have a base and a remote node but no local entry, which makes
      // them local deletions.
      if (i >= row.deleted) w.local[key] = LocalEntry{key, 1, 1, false};
    }
    apply_delete_guard(w);
    EXPECT_EQ(stats.held_deletes, row.held);
    EXPECT_EQ(state.pending_deletes.size(), row.held ? static_cast<std::size_t>(row.deleted) : 0u);
  }
}

}  // namespace
}  // namespace zelvane::sync
