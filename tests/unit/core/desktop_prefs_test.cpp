/*
 * Tests how a preferences request from the desktop is read from JSON and then applied. The prefs
 * helper turns a text into a PrefsInput, and Harness::apply passes that to set_desktop_prefs
 * together with a settings store, managed pins, a fake autostart facility and two callbacks. The
 * tests then compare the places where the result can show: the file on disk, the store's snapshot,
 * the session's copy of the switches, the autostart entry and the count of sync starts.
 */
#include "core/desktop_prefs.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::core {
namespace {

// In-memory autostart entry that can be made to fail. The counter rises before the broken check,
// so a refused attempt counts as a call too, and a refused change leaves entry as it was.
struct FakeAutostart : AutostartFacility {
  bool entry = false;
  bool broken = false;
  int calls = 0;
  Status enable() override { return change(true); }
  Status disable() override { return change(false); }
  Result<bool> is_enabled() override { return entry; }
  Status change(bool on) {
    ++calls;
    if (broken) return fail("read-only file system");
    entry = on;
    return {};
  }
};

// A text that parses but is refused by the reader is recorded as a test failure and replaced by an
// empty PrefsInput, so the calling test carries on.
PrefsInput prefs(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto in = read_prefs_input(*value);
  EXPECT_TRUE(in) << text << ": " << in.error().text();
  return in.value_or(PrefsInput{});
}

TEST(PrefsInput, Reading) {
  // Each text is valid JSON, so the refusal comes from read_prefs_input and not from the parser.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  const char* rejected[] = {
      R"([])",
      R"({"sync_up_kbps": -1})",
      R"({"sync_up_kbps": 1.5})",
      R"({"sync_down_kbps": "100"})",
      R"({"sync_down_kbps": 4294967296})",
      R"({"memory_saver": 1})",
      R"({"autostart": "yes"})",
      R"({"notifications": {"modules": {"chat": "off"}}})",
      R"({"notifications": true})",
  };
  for (const char* text : rejected) EXPECT_FALSE(read_prefs_input(json::parse(text).value())) << text;

  // An explicit null reads the same as an absent member, and the unknown key "theme" is ignored.
  auto none = prefs(R"({"memory_saver": null, "autostart": null, "theme": "dark"})");
  EXPECT_FALSE(none.notifications || none.memory_saver || none.autostart || none.sync_up_kbps || none.sync_down_kbps);
  auto some = prefs(R"({"notifications": {"modules": {"chat": false}}, "sync_up_kbps": 4294967295, "autostart": false})");
  ASSERT_TRUE(some.notifications);
  // Naming just modules leaves enabled and sound at true; an object that is present is complete,
  // with defaults for what it omits.
  EXPECT_TRUE(some.notifications->enabled);
  EXPECT_TRUE(some.notifications->sound);
  // The reader lets the largest 32-bit value through; the cut to MAX_RATE_KBPS happens later, when
  // the value is stored.
  EXPECT_EQ(some.sync_up_kbps, 4294967295u);
  EXPECT_EQ(some.autostart, false);
}

// Everything one set_desktop_prefs call touches. tmp must stay declared before store, because the
// store's path is built from it and members are initialised in declaration order.
struct Harness {
  test::TempDir tmp;
  SettingsStore store{Settings{}, tmp.path() / "settings.json"};
  Managed managed;
  FakeAutostart autostart;
  NotifPrefs switches;  // the running session's copy
  int sync_starts = 0;
  bool session = true;

  void apply(const char* text) {
    // Left empty when session is false; an empty function is how the context says that no session
    // is running.
    std::function<void(const NotifPrefs&)> hand_over;
    if (session) hand_over = [this](const NotifPrefs& p) { switches = p; };
    DesktopPrefsContext ctx{store, managed, autostart, hand_over, [this] { ++sync_starts; }};
    set_desktop_prefs(ctx, prefs(text));
  }
  // Reads the file anew instead of asking the store, so a change that stayed in memory would be
  // noticed.
  Settings on_disk() { return read_settings(read_file(store.path()).value()).value(); }
};

TEST(SetDesktopPrefs, EmptyPrefsStillSaveHandOverAndRestart) {
  Harness h;
  h.switches.enabled = false;  // stale copy in the running session
  h.apply("{}");
  // Reading succeeds although no preference was given, which shows that the file was written
  // anyway.
  EXPECT_EQ(h.on_disk(), Settings{});
  EXPECT_EQ(h.switches, NotifPrefs{});
  EXPECT_EQ(h.sync_starts, 1);
  EXPECT_EQ(h.autostart.calls, 0);

  Harness no_session;
  no_session.session = false;
  no_session.switches.enabled = false;
  no_session.apply("{}");
  EXPECT_EQ(no_session.sync_starts, 1);
  EXPECT_FALSE(no_session.switches.enabled);  // no session: nothing handed over
}

TEST(SetDesktopPrefs, StoresWhatItIsGiven) {
  Harness h;
  h.apply(R"({"notifications": {"enabled": false, "sound": false,
              "modules": {"chat": false, "teams": true, "Chat": true, "mail": true}},
              "memory_saver": true, "sync_up_kbps": 5000000, "sync_down_kbps": 0, "autostart": true})");
  const Settings disk = h.on_disk();
  EXPECT_FALSE(disk.notifications.enabled);
  EXPECT_FALSE(disk.notifications.sound);
  // "teams" and "Chat" are dropped while "mail" stays, so module names are filtered and their case
  // counts.
  EXPECT_EQ(disk.notifications.modules, (std::map<std::string, bool>{{"chat", false}, {"mail", true}}));
  EXPECT_TRUE(disk.memory_saver);
  // 5000000 lies above the limit and is cut to it, while 0 is stored as it is.
  EXPECT_EQ(disk.sync.up_kbps, MAX_RATE_KBPS);
  EXPECT_EQ(disk.sync.down_kbps, 0u);
  EXPECT_EQ(h.store.snapshot(), disk);
  EXPECT_EQ(h.switches, disk.notifications);
  EXPECT_TRUE(h.autostart.entry);

  // A partial notifications object resets what it leaves out; other fields stay.
  h.apply(R"({"notifications": {"modules": {"calls": true}}, "sync_down_kbps": 250})");
  const Settings second = h.on_disk();
  EXPECT_TRUE(second.notifications.enabled);
  EXPECT_TRUE(second.notifications.sound);
  // The new map replaces the old one instead of merging with it: "chat" and "mail" from the first
  // call are gone.
  EXPECT_EQ(second.notifications.modules, (std::map<std::string, bool>{{"calls", true}}));
  EXPECT_TRUE(second.memory_saver);
  EXPECT_EQ(second.sync.up_kbps, MAX_RATE_KBPS);
  EXPECT_EQ(second.sync.down_kbps, 250u);
  EXPECT_TRUE(h.autostart.entry);
  EXPECT_EQ(h.sync_starts, 2);
}

TEST(SetDesktopPrefs, ManagedPinsWinWhereTheValueIsUsed) {
  Harness h;
  h.managed.autostart = false;
  h.managed.memory_saver = true;
  h.apply(R"({"autostart": true, "memory_saver": false})");
  EXPECT_EQ(h.autostart.calls, 0);  // the entry stays as start-up left it
  // The file keeps the user's own false. The pin is applied on reading, by memory_saver_enabled,
  // so the stored choice is not overwritten by it.
  EXPECT_FALSE(h.on_disk().memory_saver);
  EXPECT_TRUE(memory_saver_enabled(h.managed, h.store.snapshot()));
  EXPECT_EQ(h.sync_starts, 1);
}

TEST(SetDesktopPrefs, FailingAutostartIsLoggedAndTheRestProceeds) {
  Harness h;
  h.autostart.broken = true;
  test::LogCapture logs(log::Level::Info);
  h.apply(R"({"autostart": true, "memory_saver": true})");
  EXPECT_FALSE(autostart_enabled(h.autostart));
  EXPECT_TRUE(h.on_disk().memory_saver);
  EXPECT_EQ(h.sync_starts, 1);
  const auto records = logs.records();
  // Exactly one record: the save, the hand-over and the sync start add nothing at Info or above.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "otomatik başlatma değiştirilemedi: read-only file system");
}

}  // namespace
}  // namespace zelvane::core
