// Every row of the reconciliation's decision table on a real folder and the
// fake Vaulto: a synced pair is edited on either side, one round runs, and
// both trees, the counters and a following quiet round are checked.

#include <functional>

#include "engine_fixture.hpp"
#include "sync/local/conflicts.hpp"
#include "sync/local/safe_fs.hpp"

namespace zelvane::sync::testing {
namespace {

// Reduces a round's RoundStats to five numbers that a table row can state and one assertion can
// compare and print. The rows are data: an edit to run on a Pair, the trees, counts and trash
// expected after it, and optionally a change to synchronise beforehand. The loop at the end takes
// them in a fixed order: bring the base down, apply the optional change, edit, run the round under
// test, then run another with no edit. Fields a row leaves out stay zero or empty and are still
// compared, so an omission is an expectation too.
struct Counts {
  unsigned uploaded = 0, downloaded = 0, deleted_local = 0, deleted_remote = 0, conflicts = 0;
  bool operator==(const Counts&) const = default;
};

Counts counts_of(const RoundStats& s) {
  return {s.uploaded, s.downloaded, s.deleted_local, s.deleted_remote, static_cast<unsigned>(s.conflicts.size())};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counts; without it a mismatch would print as raw bytes.
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "up " << c.uploaded << " down " << c.downloaded << " del_local " << c.deleted_local << " del_remote "
      << c.deleted_remote << " conflicts " << c.conflicts;
}

using Edit = std::function<void(EngineTest::Pair&)>;

class ReconcileTable : public EngineTest {
 protected:
  // The name depends on the fixture's clock. The test works out its expected names once, before
  // any row runs, so they match only while the clock still gives the same name during the rounds.
  std::string copy_of(std::string_view name) {
    return conflict_file_name(name, "conflicted copy", "testpc", clock.now());
  }
};

TEST_F(ReconcileTable, EachCaseLeavesBothSidesAsAUserExpects) {
  // The value "/" marks a folder; any other value is a file's content.
  const Tree base{{"d", "/"}, {"d/x", "x1"}, {"f", "v1"}};
  // Builds an expected tree as a difference from base. Keys are dropped one by one, so removing a
  // folder means naming its contents too: {"d", "d/x"}. An added key that exists replaces its
  // value: adding f as "R2" and fc as "L2" gives d, d/x, f with "R2" and fc.
  const auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> add,
                        std::initializer_list<std::string> drop = {}) {
    Tree t = base;
    for (const auto& k : drop) t.erase(k);
    for (const auto& [k, v] : add) t[k] = v;
    return t;
  };
  const std::string fc = copy_of("f"), nc = copy_of("n");
  // The name expected when fc itself may not be used for the copy.
  const std::string fc2 = numbered_variant(fc, 2);
  struct Row {
    const char* name;
    Edit edit;
    Tree local, remote;
    Counts counts;
    // Left empty, it asserts that the round put nothing in the trash, as when a server change
    // replaces f. Deletions coming from the server fill it with the old content.
    Tree trash = {};
    Edit synced_first = {};  // a further change synchronised before the edit
  };
  // Folders count as items: when d is deleted here while d/y appears on the server, d and d/y come
  // down (2) and d/x is deleted there (1). Removing a whole folder locally counts once, though the
  // trash then holds both d and d/x.
  const std::vector<Row> rows = {
      {"new on the server", [](auto& p) { p.rput("n", "n1"); }, with({{"n", "n1"}}), with({{"n", "n1"}}),
       {.downloaded = 1}},
      {"deleted locally", [](auto& p) { p.rm("f"); }, with({}, {"f"}), with({}, {"f"}), {.deleted_remote = 1}},
      {"deleted locally, changed on the server", [](auto& p) { p.rm("f"), p.rput("f", "v2"); },
       with({{"f", "v2"}}), with({{"f", "v2"}}), {.downloaded = 1}},
      {"folder deleted locally, new file in it on the server",
       [](auto& p) { p.rm("d"), p.rput("d/y", "y1"); }, with({{"d/y", "y1"}}, {"d/x"}),
       with({{"d/y", "y1"}}, {"d/x"}), {.downloaded = 2, .deleted_remote = 1}},
      {"gone on both sides", [](auto& p) { p.rm("f"), p.rrm("f"); }, with({}, {"f"}), with({}, {"f"}), {}},
      {"deleted on the server", [](auto& p) { p.rrm("f"); }, with({}, {"f"}), with({}, {"f"}),
       {.deleted_local = 1}, {{"f", "v1"}}},
      {"folder deleted on the server", [](auto& p) { p.rrm("d"); }, with({}, {"d", "d/x"}),
       with({}, {"d", "d/x"}), {.deleted_local = 1}, {{"d", "/"}, {"d/x", "x1"}}},
      {"deleted on the server, changed locally", [](auto& p) { p.rrm("f"), p.put("f", "v2"); },
       with({{"f", "v2"}}), with({{"f", "v2"}}), {.uploaded = 1}},
      {"folder deleted on the server, a file in it changed locally",
       [](auto& p) { p.rrm("d"), p.put("d/w", "w2"); }, with({{"d/w", "w2"}}, {"d/x"}),
       with({{"d/w", "w2"}}, {"d/x"}), {.uploaded = 2, .deleted_local = 1}, {{"d", "/"}, {"d/x", "x1"}},
       [](auto& p) { p.put("d/w", "w1"); }},
      {"new locally", [](auto& p) { p.put("n", "n1"); }, with({{"n", "n1"}}), with({{"n", "n1"}}),
       {.uploaded = 1}},
      {"same change on both sides", [](auto& p) { p.put("f", "v2"), p.rput("f", "v2"); }, with({{"f", "v2"}}),
       with({{"f", "v2"}}), {}},
      {"different changes on both sides", [](auto& p) { p.put("f", "L2"), p.rput("f", "R2"); },
       with({{"f", "R2"}, {fc, "L2"}}), with({{"f", "R2"}, {fc, "L2"}}),
       {.uploaded = 1, .downloaded = 1, .conflicts = 1}},
      // The minute's copy name is still the deleted copy's place: a copy
      // made there would be taken for it edited, and its node would hold
      // two files while the user's deletion never went up.
      {"different changes on both sides, the minute's copy deleted locally",
       [fc](auto& p) { p.rm(fc), p.put("f", "L2"), p.rput("f", "R2"); }, with({{"f", "R2"}, {fc2, "L2"}}),
       with({{"f", "R2"}, {fc2, "L2"}}), {.uploaded = 1, .downloaded = 1, .deleted_remote = 1, .conflicts = 1},
       {}, [fc](auto& p) { p.put(fc, "c0"); }},
      {"changed locally", [](auto& p) { p.put("f", "v22"); }, with({{"f", "v22"}}), with({{"f", "v22"}}),
       {.uploaded = 1}},
      {"changed on the server", [](auto& p) { p.rput("f", "v2"); }, with({{"f", "v2"}}), with({{"f", "v2"}}),
       {.downloaded = 1}},
      {"touched without a change",
       [](auto& p) {
         // Only the time changes, by enough to differ from the base for certain, so the zero
         // counts show that a new time alone causes no transfer.
         std::filesystem::last_write_time(p.at("f"),
                                          std::filesystem::last_write_time(p.at("f")) - std::chrono::hours(3));
       },
       base, base, {}},
      {"new on both sides, same content", [](auto& p) { p.put("n", "s"), p.rput("n", "s"); }, with({{"n", "s"}}),
       with({{"n", "s"}}), {}},
      {"new on both sides, different content", [](auto& p) { p.put("n", "L"), p.rput("n", "R"); },
       with({{"n", "R"}, {nc, "L"}}), with({{"n", "R"}, {nc, "L"}}),
       {.uploaded = 1, .downloaded = 1, .conflicts = 1}},
      {"new folder on both sides", [](auto& p) { p.mkdir("n"), p.rmkdir("n"); }, with({{"n", "/"}}),
       with({{"n", "/"}}), {}},
      {"new local folder, new remote file",
       [](auto& p) { p.put("n/a", "a"), p.rput("n", "R"); },
       with({{"n", "R"}, {nc, "/"}, {nc + "/a", "a"}}), with({{"n", "R"}, {nc, "/"}, {nc + "/a", "a"}}),
       {.uploaded = 2, .downloaded = 1, .conflicts = 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& p = pair();
    // The casts give both arms of the conditional the type void, whatever the two helpers return.
    for (const auto& [k, v] : base) v == "/" ? (void)p.rmkdir(k) : (void)p.rput(k, v);
    const auto first = p.ok();
    // A failed ASSERT leaves the whole test, so a wrong starting point also stops the later rows;
    // the EXPECTs below let the next row run.
    ASSERT_EQ(p.local(), base);
    // Three items: the folder d and the files d/x and f.
    ASSERT_EQ(first.downloaded, 3u);
    // An empty std::function tests false, and calling it would throw. Where one is set, its round
    // makes the change part of the base: d/w is synced as "w1", so "w2" is then an edit and not a
    // new file.
    if (row.synced_first) {
      row.synced_first(p);
      p.ok();
    }
    row.edit(p);
    const auto s = p.ok();
    EXPECT_EQ(p.local(), row.local);
    EXPECT_EQ(p.remote(), row.remote);
    EXPECT_EQ(counts_of(s), row.counts);
    EXPECT_EQ(p.trash(), row.trash);
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    // Nothing was edited since, so any work here means the previous round recorded a state that
    // does not match the two sides.
    const auto quiet = p.ok();
    EXPECT_EQ(counts_of(quiet), Counts{});
    // Counts has no field for skipped items, so work put off to a later round would go unnoticed
    // without this check.
    EXPECT_EQ(quiet.skipped, 0u);
    EXPECT_EQ(p.local(), row.local);
    EXPECT_EQ(p.remote(), row.remote);
  }
}

}  // namespace
}  // namespace zelvane::sync::testing
