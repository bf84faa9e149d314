// The every-round change test: a base's size and time prove its file
// unchanged only once its time had settled when the base was recorded, and
// only while no other file shares them, an unsettled base counting by the
// time it saw.

#include <gtest/gtest.h>

#include <string>

#include "sync/local/content_proof.hpp"

namespace zelvane::sync {
namespace {

constexpr std::int64_t kSec = 1000000000;
constexpr std::uint64_t kSize = 4;

struct TimeKind {
  const char* name;
  std::int64_t time;
  std::int64_t step;  // how far the clock must be past the time to settle it
};
const TimeKind kTimes[] = {
    {"fine times", 1700000000 * kSec + 123456789, 0},
    {"whole seconds", 1700000001 * kSec, 2 * kSec},
    {"even seconds", 1700000002 * kSec, 2 * kSec},
};

struct Identity {
  const char* name;
  std::uint64_t ino, birth;  // as the walk sees them, each item its own
  std::uint64_t other_ino;
};
const Identity kIdentities[] = {{"lasting", 11, 18, 12}, {"none", 0, 0, 0}};

// The base a round records for a file of the time and identity, its
// content read when the clock stood at `now`.
Base recorded(std::string_view id, const TimeKind& t, std::uint64_t ino, std::uint64_t birth, std::int64_t now) {
  PairState state;
  record_file_base(state, "f", id, HexDigest(std::string(id)), observed_identity(kSize, t.time, ino, birth, now));
  return state.entries.at("f");
}

LocalEntry walked(std::int64_t time, std::uint64_t ino, std::uint64_t birth) {
  return LocalEntry{{}, kSize, time, false, false, ino, birth};
}

// Recorded past the step, the stat proves the file; within it, it never
// does (a write in the same step leaves size and time), until a later round
// records it again past the step.
TEST(ContentProof, StatProvesAFileOnlyWhenItsTimeHadSettledAtItsRecord) {
  for (const auto& t : kTimes) {
    for (const auto& id : kIdentities) {
      for (const bool long_ago : {true, false}) {
        SCOPED_TRACE(std::string(t.name) + ", identity " + id.name + (long_ago ? ", long ago" : ", within the step"));
        const std::int64_t now = t.time + t.step + (long_ago ? 1 : 0);
        BaseMap entries{{"f", recorded("f", t, id.ino, id.birth, now)}};
        const LocalTree local{{"f", walked(t.time, id.ino, id.birth)}};
        EXPECT_EQ(StatProof(entries, local).proves(local.at("f"), entries.at("f"), ProofFor::Comparing), long_ago);
        entries["f"] = recorded("f", t, id.ino, id.birth, now + t.step + 1);
        EXPECT_TRUE(StatProof(entries, local).proves(local.at("f"), entries.at("f"), ProofFor::Comparing));
      }
    }
  }
}

// Two files of one size and time, one recorded past the step and one
// within it, swapped or the second's bytes at the first's place: where
// identities tell nothing, the first's stat must not prove it, or the
// second's bytes pass for the first's and its edit becomes a version of the
// wrong node. Where identities last, the item itself is proven (or is another).
TEST(ContentProof, AFileRecordedWithinTheStepSharesItsTimeWithEveryOther) {
  for (const auto& t : kTimes) {
    for (const auto& id : kIdentities) {
      SCOPED_TRACE(std::string(t.name) + ", identity " + id.name);
      const bool lasting = id.birth != 0;
      const std::int64_t later = t.time + t.step + 1;
      BaseMap entries{{"a", recorded("a", t, id.ino, id.birth, later)},
                      {"b", recorded("b", t, id.other_ino, id.birth, t.time + t.step)}};
      // Swapped: each place holds the other's item.
      const LocalTree swapped{{"a", walked(t.time, id.other_ino, id.birth)},
                              {"b", walked(t.time, id.ino, id.birth)}};
      EXPECT_FALSE(StatProof(entries, swapped).proves(swapped.at("a"), entries.at("a"), ProofFor::Comparing));
      // Each in its place: proven by the identity where it lasts.
      const LocalTree own{{"a", walked(t.time, id.ino, id.birth)}, {"b", walked(t.time, id.other_ino, id.birth)}};
      EXPECT_EQ(StatProof(entries, own).proves(own.at("a"), entries.at("a"), ProofFor::Comparing), lasting);
    }
  }
}

}  // namespace
}  // namespace zelvane::sync
