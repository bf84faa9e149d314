// The path helpers that moves and transfers share.

#include <gtest/gtest.h>

#include "sync/engine/items.hpp"

namespace zelvane::sync {
namespace {

TEST(ItemPaths, RekeyMovesAFolderAndWhatIsBelowItOnly) {
  // "ab" begins with the same letter but is not below "a", so it must keep its key.
  BaseMap entries{{"a", Base{"1", true, {}, 0, 0}},
                  {"a/x", Base{"2", false, "s", 1, 1}},
                  {"ab", Base{"3", false, "t", 1, 1}},
                  {"b/x", Base{"old", false, "u", 1, 1}}};
  rekey_entries(entries, "a", "b");
  EXPECT_EQ(entries.at("b").id, "1");
  EXPECT_EQ(entries.at("b/x").id, "2");  // replaces what was there
  EXPECT_EQ(entries.at("ab").id, "3");
  EXPECT_FALSE(entries.contains("a"));
  EXPECT_FALSE(entries.contains("a/x"));
}

TEST(ItemPaths, DiskParentFollowsTheSpellingOnDisk) {
  // The key has é as one code point, the disk name as e plus a combining accent, so the two differ
  // in bytes.
  const LocalTree local{{"caf\xc3\xa9", LocalEntry{"cafe\xcc\x81", 0, 0, true}}};
  EXPECT_EQ(disk_parent("top", local), "");
  EXPECT_EQ(disk_parent("caf\xc3\xa9/x", local), "cafe\xcc\x81");
  // With no local entry for "other", the parent comes back as the path spells it.
  EXPECT_EQ(disk_parent("other/x", local), "other");
}

}  // namespace
}  // namespace zelvane::sync
