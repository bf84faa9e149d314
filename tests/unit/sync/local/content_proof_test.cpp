// The every-round change test: a base's size and time prove its file
// unchanged only once its time had settled when the base was recorded, and
// only while no other file shares them, an unsettled base counting by the
// time it saw.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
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

// Two synced files of one size and time, rotated here while a server move
// carried another node onto the first one's place before reconciliation
// asked: the base it replaced still shares its size and time, so the second
// place's new file (the first's, of the same stat) is read, never taken for
// its own base by stat.
TEST(ContentProof, ABaseAMoveReplacedStillSharesItsSizeAndTime) {
  const TimeKind& t = kTimes[2];
  const std::int64_t later = t.time + t.step + 1;
  BaseMap entries{{"a", recorded("a", t, 0, 0, later)}, {"b", recorded("b", t, 0, 0, later)}};
  StatProof::ReplacedBases replaced{{"a", entries.at("a")}};
  entries["a"] = recorded("x", TimeKind{"", t.time - 10 * kSec, 0}, 0, 0, later);
  const LocalTree local{{"a", walked(t.time - 10 * kSec, 0, 0)}, {"b", walked(t.time, 0, 0)}};
  EXPECT_FALSE(StatProof(entries, local, nullptr, &replaced).proves(local.at("b"), entries.at("b")));
  // Nothing replaced: the base that stands alone at its size and time is
  // proven, as before.
  EXPECT_TRUE(StatProof(entries, local).proves(local.at("b"), entries.at("b")));
}

// The kept digests' file, one line per digest in the order given: mount,
// inode, change stamp, size, time, digest.
struct KeptLine {
  std::uint64_t ino, stamp;
  std::string sha;
};
std::string proven_file(std::string_view boot, const std::vector<KeptLine>& lines) {
  const auto hex = [](std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  std::string out = "zt-proven 1 " + std::string(boot) + "\n";
  for (const auto& l : lines) {
    out += hex(7) + " " + hex(l.ino) + " " + hex(l.stamp) + " " + hex(kSize) + " " + hex(1700000000 * kSec) + " " +
           l.sha + "\n";
  }
  return out;
}

// A start takes the digests whatever order the file keeps them in (a file
// written by an earlier version keeps them in no order) and proves each file
// by its own; a file that names one item twice is dropped whole.
TEST(ContentProof, KeptDigestsAreTakenInAnyOrderAndAFileNamingAnItemTwiceIsDropped) {
  const std::string boot = "0b2c4d6e-8a0b-4c0d-9e0f-1a2b3c4d5e6f";
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Case {
    const char* what;
    std::vector<KeptLine> lines;
    std::size_t held;
  };
  const Case cases[] = {
      {"in key order", {{3, 9, a}, {5, 1, b}, {5, 2, c}}, 3},
      {"in no order", {{5, 2, c}, {3, 9, a}, {5, 1, b}}, 3},
      {"one item twice", {{5, 1, b}, {3, 9, a}, {5, 1, b}}, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    test::TempDir dir;
    const auto file = dir.path() / "pair.proven";
    std::ofstream(file, std::ios::binary) << proven_file(boot, t.lines);
    const ProvenFiles proven(file, boot);
    EXPECT_EQ(proven.size(), t.held);
    const auto at = [](std::uint64_t ino, std::uint64_t stamp) {
      LocalEntry e{{}, kSize, 1700000000 * kSec, false, false, ino, 0};
      e.change_stamp = stamp;
      return e;
    };
    const bool kept = t.held != 0;
    EXPECT_EQ(proven.holds(at(3, 9), HexDigest(a)), kept);
    EXPECT_EQ(proven.holds(at(5, 1), HexDigest(b)), kept);
    EXPECT_EQ(proven.holds(at(5, 2), HexDigest(c)), kept);
    // Another item's digest, or the item under another stamp, proves nothing.
    EXPECT_FALSE(proven.holds(at(5, 1), HexDigest(c)));
    EXPECT_FALSE(proven.holds(at(5, 3), HexDigest(c)));
  }
}

}  // namespace
}  // namespace zelvane::sync
