/*
 * Checks how an administrator's policy file is read and how it then combines with the user's
 * settings. The loading tests write a file into a fresh temporary directory and compare the whole
 * Managed value, and some also capture the log to see that a dropped file is explained. The others
 * build Managed values by hand and check what follows from them: which value wins, how rate limits
 * combine, and which controls and tray items are locked. A field that is unset must stay distinct
 * from one set to false, zero or an empty text.
 */
#include "core/managed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::core {
namespace {

namespace fs = std::filesystem;

TEST(Managed, FixedPath) { EXPECT_EQ(managed_config_path(), fs::path("/etc/zelvanetarsel/desktop.json")); }

TEST(Managed, FileRules) {
  Managed all_set;
  all_set.server = "https://tarsel.example:8443";
  all_set.lock_server = true;
  // Set to an empty text, which is not the same as unset: Precedence below shows that it still
  // overrides the user's channel.
  all_set.channel = "";
  all_set.disable_auto_update = true;
  all_set.proxy = "http://proxy:3128";
  all_set.no_proxy = "localhost";
  all_set.ca_file = "/etc/ca.pem";
  all_set.notifications = false;
  all_set.notification_previews = true;
  all_set.disable_sync = true;
  all_set.sync_max_up_kbps = 0;
  // The largest value that 32 bits hold; the table below has the next one up, which drops the
  // file.
  all_set.sync_max_down_kbps = 4294967295u;
  all_set.sync_allowed_roots = {"~/Sync"};
  all_set.sync_ignore = {"*.tmp", "*.bak"};
  all_set.disable_file_open = true;
  all_set.autostart = true;
  all_set.memory_saver = false;
  all_set.disable_multi_account = true;
  all_set.sync_watcher = false;
  all_set.pac_url = "http://wpad/wpad.dat";
  all_set.update_from_server_only = true;
  const std::string all_object = R"({
    "server": " tarsel.example:8443/path?q ", "lock_server": true, "channel": "", "disable_auto_update": true,
    "proxy": "http://proxy:3128", "no_proxy": "localhost", "ca_file": "/etc/ca.pem", "notifications": false,
    "notification_previews": true, "disable_sync": true, "sync_max_up_kbps": 0, "sync_max_down_kbps": 4294967295,
    "sync_allowed_roots": ["~/Sync"], "sync_ignore": ["*.tmp", "*.bak"], "disable_file_open": true,
    "autostart": true, "memory_saver": false, "disable_multi_account": true, "sync_watcher": false,
    "pac_url": "http://wpad/wpad.dat", "update_from_server_only": true, "locked": true, "sync_enabled": false})";
  // The same policy by position, in the order of the assignments above, 21 elements in all. Moving
  // a field would change the meaning of such files.
  const std::string all_array = R"(["https://tarsel.example:8443", true, "", true, "http://proxy:3128", "localhost",
    "/etc/ca.pem", false, true, true, 0, 4294967295, ["~/Sync"], ["*.tmp", "*.bak"], true, true, false, true, false,
    "http://wpad/wpad.dat", true])";
  Managed autostart_only;
  autostart_only.autostart = false;
  Managed user_server_applies;
  // A server that can't be used is dropped alone, so the lock beside it survives and the user's
  // own server applies.
  user_server_applies.lock_server = true;
  Managed partial_array;
  partial_array.lock_server = true;

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    Managed want;
  };
  // Most of the broken files also carry a valid "autostart": true. Expecting an empty Managed
  // shows that one bad key discards the whole file, not just itself. Null is accepted for optional
  // fields, but not for plain booleans or lists.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"every key, unknown report names skipped", all_object, all_set},
      {"positional array", all_array, all_set},
      {"positional array, missing trailing elements unset", R"([null, true])", partial_array},
      {"null for optional kinds is unset", R"({"autostart": null, "server": null, "sync_max_up_kbps": null})", {}},
      {"optional boolean set", R"({"autostart": false})", autostart_only},
      {"server that fails normalisation is dropped", R"({"server": "http://tarsel.example", "lock_server": true})",
       user_server_applies},
      {"empty server dropped", R"({"server": "   ", "lock_server": true})", user_server_applies},
      {"null boolean discards the file", R"({"lock_server": null, "autostart": true})", {}},
      {"null list discards the file", R"({"sync_ignore": null, "autostart": true})", {}},
      {"wrong kind discards the file", R"({"disable_sync": "true", "autostart": true})", {}},
      {"negative bound", R"({"sync_max_up_kbps": -1, "autostart": true})", {}},
      {"bound past 32 bits", R"({"sync_max_up_kbps": 4294967296, "autostart": true})", {}},
      {"fractional bound", R"({"sync_max_up_kbps": 1.5, "autostart": true})", {}},
      {"list of non-texts", R"({"sync_ignore": [1], "autostart": true})", {}},
      {"key twice", R"({"autostart": true, "autostart": true})", {}},
      {"syntax error anywhere", R"({"autostart": true, "channel": "beta",})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"autostart\": true}", {}},
      {"trailing text", R"({"autostart": true} x)", {}},
      {"surplus array element", R"([null,false,null,false,null,null,null,null,null,false,null,null,[],[],false,null,null,false,null,null,false,1])",
       {}},
      {"top level a text", R"("autostart")", {}},
      {"invalid UTF-8", "{\"channel\": \"\xFF\"}", {}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that "no file" can't find one left by an earlier case.
    test::TempDir tmp;
    const auto path = tmp.path() / "desktop.json";
    if (c.bytes) {
      ASSERT_TRUE(write_atomic(path, *c.bytes, false));
    }
    EXPECT_EQ(load_managed(path), c.want) << c.name;
  }
  test::TempDir tmp;  // a directory where the file belongs
  EXPECT_EQ(load_managed(tmp.path()), Managed{});
}

// The whole file is still dropped, but the administrator learns why: one
// warning with the file and the first key that broke it.
TEST(Managed, DroppedFileIsLoggedOnceWithItsFirstBadKey) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    std::vector<std::string> want;     // parts of the one warning; empty: no warning
  };
  // The case with two bad keys expects the first of them, lock_server. The array form has no keys,
  // so the warning must name the field by its position. A syntax error belongs to no key, and only
  // the file name is required.
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"valid", R"({"autostart": true})", {}},
      {"wrong types", R"({"autostart": true, "lock_server": "yes", "sync_ignore": null})", {"desktop.json", "lock_server"}},
      {"wrong type in the array form", R"([null, 1])", {"desktop.json", "lock_server"}},
      {"key twice", R"({"channel": "a", "channel": "b"})", {"desktop.json", "channel"}},
      {"syntax error", R"({"autostart": true,})", {"desktop.json"}},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const auto path = tmp.path() / "desktop.json";
    if (c.bytes) {
      ASSERT_TRUE(write_atomic(path, *c.bytes, false));
    }
    // Made anew in each round and after the file is written, so the records are those of this one
    // load.
    test::LogCapture log;
    const Managed m = load_managed(path);
    if (!c.want.empty()) {
      EXPECT_EQ(m, Managed{}) << c.name;
    }
    const auto records = log.records();
    if (c.want.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    // Has to be an ASSERT, because the lines below index the first record.
    ASSERT_EQ(records.size(), 1u) << c.name;
    // The local variable `log` doesn't get in the way here: a name before :: is looked up among
    // namespaces and types only.
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, log::target::app);
    for (const auto& part : c.want) EXPECT_NE(records[0].message.find(part), std::string::npos) << c.name << ": " << records[0].message;
  }
  // A FIFO in the file's place neither blocks nor counts as a policy.
  test::TempDir tmp;
  const auto fifo = tmp.path() / "desktop.json";
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::LogCapture log;
  EXPECT_EQ(load_managed(fifo), Managed{});
  // Unlike a file that isn't there, something unusable in its place is worth a warning.
  EXPECT_EQ(log.records().size(), 1u);
}

// A managed value wins over the user's, and the user's over the default. A managed false counts as
// a value too, so it turns off a memory saver that the user has turned on.
TEST(Managed, Precedence) {
  Settings user;
  Managed none;
  EXPECT_EQ(server_url(none, user), std::nullopt);
  EXPECT_EQ(update_channel(none, user), "stable");
  EXPECT_FALSE(memory_saver_enabled(none, user));

  user.server = "https://mine";
  user.channel = "beta";
  user.memory_saver = true;
  EXPECT_EQ(server_url(none, user), "https://mine");
  EXPECT_EQ(update_channel(none, user), "beta");
  EXPECT_TRUE(memory_saver_enabled(none, user));

  Managed pinned;
  pinned.server = "https://org";
  pinned.channel = "";
  pinned.memory_saver = false;
  EXPECT_EQ(server_url(pinned, user), "https://org");
  EXPECT_EQ(update_channel(pinned, user), "");  // an empty pin has no fallback
  EXPECT_FALSE(memory_saver_enabled(pinned, user));
}

TEST(Managed, EffectiveRates) {
  struct Case {
    std::uint32_t user;
    std::optional<std::uint32_t> bound;
    std::uint32_t want;
  };
  // Zero means unlimited on both sides, so a bound of 0 restricts nothing and a user's 0 under a
  // bound of 500 becomes 500. Otherwise the smaller number wins: 200 stays 200 and 800 comes down
  // to 500.
  const Case cases[] = {
      {0, std::nullopt, 0}, {800, std::nullopt, 800}, {800, 0u, 800}, {0, 0u, 0},
      {0, 500u, 500},       {200, 500u, 200},         {800, 500u, 500}, {500, 500u, 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effective_rate(c.user, c.bound), c.want) << c.user << " bound " << c.bound.value_or(99999);

  Managed m;
  m.sync_max_up_kbps = 500;
  SyncSettings sync;
  sync.up_kbps = 0;
  sync.down_kbps = 900;
  // Each direction has its own bound: the unlimited upload is held to 500, while the download has
  // no bound and keeps its 900.
  EXPECT_EQ(effective_limits(m, sync), (RateLimits{500, 900}));
}

// A control counts as managed when the policy sets its value, whether to true or false. The user
// can't change it either way.
TEST(Managed, ControlsShownDisabled) {
  const ManagedControls open = managed_controls(Managed{});
  EXPECT_FALSE(open.locked || open.autostart_managed || open.notifications_managed || open.previews_managed ||
               open.memory_saver_managed);
  EXPECT_TRUE(open.multi_account && open.file_open && open.sync_enabled);
  const TrayLocks free_tray = tray_locks(Managed{});
  EXPECT_FALSE(free_tray.open_file || free_tray.save_local_copy || free_tray.sync_toggle || free_tray.sync_open ||
               free_tray.add_account || free_tray.account_items || free_tray.autostart);

  Managed m;
  m.lock_server = true;  // without a managed server nothing is locked
  m.notifications = true;
  m.notification_previews = false;
  m.autostart = false;
  m.memory_saver = false;
  m.disable_file_open = true;
  m.disable_sync = true;
  auto c = managed_controls(m);
  EXPECT_FALSE(c.locked);
  EXPECT_TRUE(c.autostart_managed && c.notifications_managed && c.previews_managed && c.memory_saver_managed);
  EXPECT_FALSE(c.file_open || c.sync_enabled);
  EXPECT_TRUE(c.multi_account);
  auto t = tray_locks(m);
  EXPECT_TRUE(t.open_file && t.save_local_copy && t.sync_toggle && t.sync_open && t.autostart);
  EXPECT_FALSE(t.add_account || t.account_items);

  // Now that there is a server to hold the user to, the lock set earlier takes effect, and the
  // tray's account entries are locked along with it.
  m.server = "https://org";
  EXPECT_TRUE(managed_controls(m).locked);
  t = tray_locks(m);
  EXPECT_TRUE(t.add_account && t.account_items);

  // Forbidding several accounts blocks adding one, but the existing account entries stay usable,
  // unlike under a locked server.
  Managed single;
  single.disable_multi_account = true;
  EXPECT_FALSE(managed_controls(single).multi_account);
  EXPECT_TRUE(tray_locks(single).add_account);
  EXPECT_FALSE(tray_locks(single).account_items);
}

}  // namespace
}  // namespace zelvane::core
