/*
 * Exercises the life of the settings record: writing it as JSON, reading it back strictly, loading
 * it from the main file or its backup, tidying its accounts and saving it from a shared store.
 * Most tests work on real files in a temporary folder, since the order of main, backup and
 * temporary file is part of what is checked. The save tests change the store's record under its
 * mutex and then call save_settings. The last test joins configured sync pairs with a table of
 * reported statuses.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::core {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(ZT_FIXTURES_DIR) / "core";

// A record with every kind of field filled, including the empty forms.
Settings full_settings() {
  Settings s;
  s.server = "https://tarsel.example";
  s.channel = std::nullopt;
  s.accounts = {{"https://tarsel.example", "u-1", "Ayşe Yılmaz", "Örnek A.Ş."},
                {"https://other.example:8443", std::nullopt, std::nullopt, std::nullopt}};
  s.notifications.enabled = false;
  s.notifications.modules = {{"mail", false}, {"chat", true}, {"Zeta", true}};
  s.notifications.sound = true;
  // The first local path holds double quotes and a backslash, which JSON must escape, so the round
  // trip covers escaping as well as non-ASCII text.
  s.sync.pairs = {{"p1", "https://tarsel.example", "/home/u/Belgeler \"q\"\\x", "store-2", "n-9", "Belgeler", true,
                   {"*.tmp", "build/"}},
                  {"p2", "https://other.example:8443", "/home/u/B", std::nullopt, "n-1", "", false, {}}};
  // The two limits sit at the ends of the unsigned 32-bit range: 4294967295 is 2^32 - 1.
  s.sync.up_kbps = 4294967295u;
  s.sync.down_kbps = 0;
  s.sync.paused = false;
  s.office.folder_id = "f-7";
  s.memory_saver = true;
  return s;
}

TEST(SettingsWriter, GoldenForm) {
  const auto golden = read_file(kFixtures / "settings_golden.json");
  ASSERT_TRUE(golden);
  // The comparison is byte for byte, so a change in key order, spacing or escaping fails here.
  // Reading the same bytes back must then give an equal record, which catches a field that is lost
  // in either direction.
  EXPECT_EQ(write_settings(full_settings()), *golden);
  auto back = read_settings(*golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_settings());

  const auto defaults = read_file(kFixtures / "settings_defaults.json");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(write_settings(Settings{}), *defaults);
}

TEST(SettingsReader, Rules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Unknown keys are skipped, but a record's own key given twice is an error; a repeated module
  // name instead takes its last value. Number checks are strict: 4294967296 is 2^32, one past the
  // range, and 1.0 is refused although it is whole. In the last row byte C3 opens a two-byte UTF-8
  // sequence, and 28 cannot continue it.
  const Case cases[] = {
      {"only a server", R"({"server":"https://a"})", true},
      {"server null", R"({"server":null})", true},
      {"unknown keys skipped", R"({"theme":"dark","sync":{"extra":[1,2]}})", true},
      {"pair without remote_name and vaulto", R"({"sync":{"pairs":[{"id":"p","server":"s","local":"l","remote_id":"r"}]}})", true},
      {"largest u32", R"({"sync":{"up_kbps":4294967295}})", true},
      {"module name twice takes the last", R"({"notifications":{"modules":{"chat":true,"chat":false}}})", true},
      {"positional records", R"({"accounts":[["https://a","u"]],"sync":[[],5],"notifications":[false]})", true},
      {"positional top level", R"(["https://a",null,[],{"enabled":true}])", true},
      {"surrounding whitespace", " \n{}\t\n", true},
      {"empty file", "", false},
      {"only whitespace", " \n ", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"not JSON", "{server:1}", false},
      {"trailing text", "{} x", false},
      {"two values", "{}{}", false},
      {"top level not an object", R"("text")", false},
      {"account without server", R"({"accounts":[{"user_id":"u"}]})", false},
      {"pair without id", R"({"sync":{"pairs":[{"server":"s","local":"l","remote_id":"r"}]}})", false},
      {"pair without server", R"({"sync":{"pairs":[{"id":"p","local":"l","remote_id":"r"}]}})", false},
      {"pair without local", R"({"sync":{"pairs":[{"id":"p","server":"s","remote_id":"r"}]}})", false},
      {"pair without remote_id", R"({"sync":{"pairs":[{"id":"p","server":"s","local":"l"}]}})", false},
      {"negative limit", R"({"sync":{"up_kbps":-1}})", false},
      {"limit past 32 bits", R"({"sync":{"down_kbps":4294967296}})", false},
      {"fractional limit", R"({"sync":{"up_kbps":1.5}})", false},
      {"integral-looking float", R"({"sync":{"up_kbps":1.0}})", false},
      {"module switch as text", R"({"notifications":{"modules":{"chat":"yes"}}})", false},
      {"top-level key twice", R"({"server":"a","server":"b"})", false},
      {"record key twice deep inside", R"({"sync":{"pairs":[{"id":"p","id":"q","server":"s","local":"l","remote_id":"r"}]}})", false},
      {"null for a boolean", R"({"memory_saver":null})", false},
      {"null for a list", R"({"accounts":null})", false},
      {"null for a required text", R"({"accounts":[{"server":null}]})", false},
      {"wrong type for an optional text", R"({"channel":5})", false},
      {"surplus positional element", R"({"office":["a","b","c"]})", false},
      {"positional missing a required field", R"({"accounts":[[]]})", false},
      {"invalid UTF-8 in a text", "{\"server\":\"\xC3\x28\"}", false},
  };
  for (const auto& c : cases) {
    auto r = read_settings(c.bytes);
    // EXPECT lets the remaining rows run after a mismatch. The error text is added only when
    // reading failed, because only then is there an error to ask for.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
  }

  auto only_server = read_settings(R"({"server":"https://a"})").value();
  EXPECT_EQ(only_server.server, "https://a");
  // Fields absent from the file keep their defaults, and both of these default to true.
  EXPECT_TRUE(only_server.notifications.enabled);
  EXPECT_TRUE(only_server.notifications.sound);
  auto pair = read_settings(R"({"sync":{"pairs":[{"id":"p","server":"s","local":"l","remote_id":"r"}]}})").value();
  EXPECT_EQ(pair.sync.pairs.at(0).remote_name, "");
  EXPECT_EQ(pair.sync.pairs.at(0).vaulto, std::nullopt);
  EXPECT_EQ(read_settings(R"({"notifications":{"modules":{"chat":true,"chat":false}}})")->notifications.modules.at("chat"),
            false);
  // An array fills a record's fields in order, and fields past its end keep their defaults. So
  // [[],5] gives sync an empty pair list and an up_kbps of 5, while [false] turns notifications
  // off and leaves sound on. Reordering the fields would change what such input means.
  auto positional = read_settings(R"({"accounts":[["https://a","u"]],"sync":[[],5],"notifications":[false]})").value();
  EXPECT_EQ(positional.accounts.at(0).user_id, "u");
  EXPECT_EQ(positional.sync.up_kbps, 5u);
  EXPECT_FALSE(positional.notifications.enabled);
  EXPECT_TRUE(positional.notifications.sound);

  // The error names the field.
  auto err = read_settings(R"({"sync":{"pairs":[{"id":"p","server":"s","local":"l"}]}})");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text().find("remote_id"), std::string::npos) << err.error().text();

  // Unknown keys are not written back.
  EXPECT_EQ(write_settings(read_settings(R"({"theme":"dark"})").value()), write_settings(Settings{}));
}

TEST(LoadSettings, MainThenBackupThenDefaultsWithoutWriting) {
  const std::string valid_main = R"({"server":"https://main"})";
  const std::string valid_bak = R"({"server":"https://bak"})";
  struct Case {
    const char* name;
    std::optional<std::string> main, bak;
    std::optional<std::string> want_server;
  };
  // In the last row the main file is empty and the backup is well-formed JSON that does not fit
  // the record, so both sources fail and the defaults remain.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
      {"main valid", valid_main, valid_bak, "https://main"},
      {"main invalid, backup valid", "{oops", valid_bak, "https://bak"},
      {"main missing, backup valid", std::nullopt, valid_bak, "https://bak"},
      {"main with BOM, backup valid", "\xEF\xBB\xBF" + valid_main, valid_bak, "https://bak"},
      {"both invalid", "", "[1,2,3,4,5,6,7,8]", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const auto path = tmp.path() / "cfg" / "settings.json";
    if (c.main) {
      // The test never creates the "cfg" folder itself, so write_atomic has to make missing parent
      // folders.
      ASSERT_TRUE(write_atomic(path, *c.main, false));
    }
    if (c.bak) {
      ASSERT_TRUE(write_atomic(backup_path(path), *c.bak, false));
    }
    const Settings s = load_settings(path);
    EXPECT_EQ(s.server, c.want_server) << c.name;
    if (!c.want_server) {
      EXPECT_EQ(s, Settings{}) << c.name;
    }
    // Nothing is written, moved or created.
    EXPECT_EQ(read_file(path).has_value(), c.main.has_value()) << c.name;
    // An invalid main file must keep its bytes too: falling back to the backup does not repair or
    // replace it.
    if (c.main) {
      EXPECT_EQ(read_file(path).value(), *c.main) << c.name;
    }
    EXPECT_FALSE(fs::exists(temp_path(path))) << c.name;
  }
}

// Something other than a small regular file at the settings path must
// neither block start-up nor run memory up: it counts as unreadable.
TEST(LoadSettings, UnusableFileAtThePathFallsBackToTheBackup) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so a plain open and read to the end would hang on either.
  const Case cases[] = {
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"valid JSON past the bound",
       [](const fs::path& p) {
         // The leading spaces alone fill the bound, and the text after them pushes the file over
         // it. Whitespace before the JSON is otherwise allowed, so only the size can make this
         // file unusable.
         ASSERT_TRUE(write_atomic(p, std::string(kMaxSettingsFileBytes, ' ') + R"({"server":"https://main"})", false));
       }},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const auto path = tmp.path() / "settings.json";
    c.make(path);
    ASSERT_TRUE(write_atomic(backup_path(path), R"({"server":"https://bak"})", false));
    EXPECT_EQ(load_settings(path).server, "https://bak") << c.name;
  }
}

TEST(LoadSettings, AccountCleanUp) {
  auto servers = [](const Settings& s) {
    std::vector<std::string> out;
    for (const auto& a : s.accounts) out.push_back(a.server);
    return out;
  };
  auto acc = [](std::string server, std::optional<std::string> name = std::nullopt) {
    return Account{std::move(server), std::nullopt, std::move(name), std::nullopt};
  };

  Settings s;
  // The current server has no entry among the accounts, so one is put at the front with just its
  // server set.
  s.server = "https://new";
  s.accounts = {acc("https://a"), acc("https://b")};
  tidy_accounts(s);
  EXPECT_EQ(servers(s), (std::vector<std::string>{"https://new", "https://a", "https://b"}));
  EXPECT_EQ(s.accounts[0], acc("https://new"));

  s = {};
  s.server = "https://a";
  // The current server is already listed, so it stays in second place instead of moving to the
  // front. Of its three entries the first survives, which is why user_name is empty afterwards and
  // not "second" or "third".
  s.accounts = {acc("https://b"), acc("https://a"), acc("https://a", "second"), acc("https://a", "third")};
  tidy_accounts(s);
  EXPECT_EQ(servers(s), (std::vector<std::string>{"https://b", "https://a"}));
  EXPECT_EQ(s.accounts[1].user_name, std::nullopt);

  s = {};  // byte-for-byte: letter case and a trailing slash make another server
  s.server = "https://A";
  s.accounts = {acc("https://a"), acc("https://a/")};
  tidy_accounts(s);
  EXPECT_EQ(servers(s), (std::vector<std::string>{"https://A", "https://a", "https://a/"}));

  s = {};
  // No current server is set, so nothing is added in front. The list is cut from the end: s0 to
  // s15 remain, which makes the limit 16.
  for (int i = 0; i < 20; ++i) s.accounts.push_back(acc("https://s" + std::to_string(i)));
  tidy_accounts(s);
  ASSERT_EQ(s.accounts.size(), MAX_ACCOUNTS);
  EXPECT_EQ(s.accounts.back().server, "https://s15");

  // load_settings applies the same rules.
  test::TempDir tmp;
  ASSERT_TRUE(write_atomic(tmp.path() / "settings.json",
                           R"({"server":"https://x","accounts":[{"server":"https://y"},{"server":"https://y"}]})", false));
  EXPECT_EQ(servers(load_settings(tmp.path() / "settings.json")), (std::vector<std::string>{"https://x", "https://y"}));
}

TEST(AccountEntry, FindsOrAppends) {
  Settings s;
  s.accounts = {{"https://a", "1", std::nullopt, std::nullopt}, {"https://b", std::nullopt, std::nullopt, std::nullopt}};
  account_entry(s, "https://b").user_name = "B";
  EXPECT_EQ(s.accounts[1].user_name, "B");
  account_entry(s, "https://B").org_name = "new";
  ASSERT_EQ(s.accounts.size(), 3u);
  EXPECT_EQ(s.accounts[2], (Account{"https://B", std::nullopt, std::nullopt, "new"}));
  // The same address proves that the caller gets the stored entry and not a copy, so assigning
  // through the result edits the settings.
  EXPECT_EQ(&account_entry(s, "https://a"), &s.accounts[0]);
}

TEST(CloneSettings, IsIndependent) {
  Settings a = full_settings();
  Settings b = clone_settings(a);
  EXPECT_EQ(a, b);
  // The changes go into nested containers, where a copy that shared its contents with the source
  // would show up in a.
  b.sync.pairs[0].ignore.push_back("x");
  b.notifications.modules["calls"] = true;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, full_settings());
}

TEST(SaveSettings, WritesWithBackupAndLogsFailures) {
  test::TempDir tmp;
  const auto path = tmp.path() / "cfg" / "settings.json";
  SettingsStore store(Settings{}, path);
  save_settings(store);
  EXPECT_EQ(read_file(path).value(), write_settings(Settings{}));
  // The first save finds no earlier file, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(backup_path(path)));
  {
    // The record is changed only under the store's mutex, and the block ends before the save so
    // that the mutex is free again.
    std::lock_guard lock(store.mutex());
    store.record() = full_settings();
  }
  save_settings(store);
  EXPECT_EQ(read_file(path).value(), write_settings(full_settings()));
  // The backup is one save behind: it holds what the main file contained just before this save.
  EXPECT_EQ(read_file(backup_path(path)).value(), write_settings(Settings{}));
  EXPECT_EQ(load_settings(path), full_settings());

  // A failing write is logged, the file keeps the last good copy and memory
  // keeps the change.
  test::TempDir tmp2;
  // A regular file stands where the settings folder should be, so creating anything below it fails
  // whatever the user's permissions are.
  ASSERT_TRUE(write_atomic(tmp2.path() / "file", "x", false));
  SettingsStore broken(full_settings(), tmp2.path() / "file" / "settings.json");
  test::LogCapture logs(log::Level::Info);
  save_settings(broken);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "zelvane::app");
  // rfind with position 0 tests for a prefix; the text after it depends on the error.
  EXPECT_EQ(records[0].message.rfind("ayarlar kaydedilemedi: ", 0), 0u) << records[0].message;
  EXPECT_EQ(broken.snapshot(), full_settings());
}

// settings.json may be a link: the backup follows it, but copies only a
// regular file within the settings' bound. Anything else (a device, a FIFO
// with no writer, a huge file) is left alone and the save still completes.
// The save runs in a child with a file-size limit and an alarm, so a copy
// that ran away fails the test instead of filling the disk or hanging.
TEST(SaveSettings, BackupCopiesOnlyABoundedRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& outside)> make;  // prepares "outside"
    bool copied;
  };
  const std::string linked_text = write_settings(full_settings());
  const Case cases[] = {
      {"regular", [&](const fs::path& o) { ASSERT_TRUE(write_atomic(o, linked_text, false)); }, true},
      {"device", [](const fs::path& o) { fs::create_symlink("/dev/zero", o); }, false},
      {"fifo", [](const fs::path& o) { ASSERT_EQ(::mkfifo(o.c_str(), 0600), 0); }, false},
      {"oversized",
       [](const fs::path& o) {
         ASSERT_TRUE(write_atomic(o, "", false));
         fs::resize_file(o, kMaxSettingsFileBytes + 1);  // sparse: costs no disk
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto cfg = tmp.path() / "cfg";
    const auto outside = tmp.path() / "elsewhere" / "target";
    fs::create_directories(cfg);
    fs::create_directories(outside.parent_path());
    c.make(outside);
    const auto path = cfg / "settings.json";
    fs::create_symlink(outside, path);
    // This marker shows whether the save touched the backup: it survives unless the linked file
    // was copied over it.
    ASSERT_TRUE(write_atomic(backup_path(path), "previous", false));
    struct stat before{};
    // lstat looks at "target" itself. In the device row that is a link, and its own size and times
    // are what must stay the same.
    ASSERT_EQ(::lstat(outside.c_str(), &before), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      // By default SIGXFSZ kills the process. Ignored, a write past the limit fails with an error
      // that the save can handle.
      std::signal(SIGXFSZ, SIG_IGN);
      // 64 << 20 is 67108864 bytes, or 64 MiB, for both the soft and the hard limit.
      const rlimit limit{64 << 20, 64 << 20};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      SettingsStore store(load_settings(path), path);
      {
        std::lock_guard lock(store.mutex());
        store.record().server = "https://new";
      }
      // The child must leave through _exit below: a normal return would run the TempDir destructor
      // and the test runner's shutdown in the child, while the parent still needs the folder.
      save_settings(store);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by the alarm's signal has not exited normally, so a hanging save is reported
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "the save did not finish";

    EXPECT_EQ(load_settings(path).server, "https://new");
    EXPECT_FALSE(fs::is_symlink(path));  // replaced as a whole, the link with it
    EXPECT_EQ(read_file(backup_path(path)).value_or("<missing>"), c.copied ? linked_text : "previous");
    // symlink_status does not follow links, so even a dangling link left at the temporary path
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(backup_path(path)))));
    struct stat after{};
    ASSERT_EQ(::lstat(outside.c_str(), &after), 0);
    // Unchanged size and modification time show that the save did not write through the link.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// Holds the first write of the file until released, to let a second save
// start while the first one is still writing.
struct GateOps : FileOps {
  std::mutex mu;
  std::condition_variable cv;
  bool first_entered = false;
  bool released = false;
  std::atomic<int> writes{0};
  int write_all(int fd, std::string_view bytes) override {
    // fetch_add returns the old value, so exactly one call sees 0 and waits, even if two threads
    // arrive together.
    if (writes.fetch_add(1) == 0) {
      std::unique_lock lock(mu);
      first_entered = true;
      cv.notify_all();
      // Waiting releases mu, which lets the test set released. The predicate covers spurious
      // wake-ups and a release that came before the wait.
      cv.wait(lock, [&] { return released; });
    }
    return FileOps::write_all(fd, bytes);
  }
};

TEST(SaveSettings, ConcurrentSavesLeaveTheNewestRecord) {
  test::TempDir tmp;
  const auto path = tmp.path() / "settings.json";
  GateOps ops;
  Settings first;
  first.server = "https://old";
  SettingsStore store(first, path, ops);

  std::thread older([&] { save_settings(store); });  // copies "old", then blocks in the write
  {
    // Once first_entered is set, the older save has its copy of the record and is inside the
    // write, so the change below comes too late for it.
    std::unique_lock lock(ops.mu);
    ops.cv.wait(lock, [&] { return ops.first_entered; });
  }
  {
    // Taking this mutex while the older save is blocked works only if a save does not hold it
    // during file writes; otherwise the test would deadlock here.
    std::lock_guard lock(store.mutex());
    store.record().server = "https://new";
  }
  std::thread newer([&] { save_settings(store); });
  // Give the newer save every chance to overtake the blocked older one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(ops.mu);
    ops.released = true;
  }
  ops.cv.notify_all();
  older.join();
  newer.join();
  EXPECT_EQ(load_settings(path).server, "https://new");
  EXPECT_EQ(read_settings(read_file(backup_path(path)).value())->server, "https://old");
}

TEST(ServerPairs, ViewsAndStateWords) {
  const std::vector<SyncPair> pairs = {
      {"a", "https://s", "/a", std::nullopt, "ra", "A", false, {}},
      {"b", "https://other", "/b", std::nullopt, "rb", "B", false, {}},
      {"c", "https://s", "/c", std::nullopt, "rc", "C", true, {}},
      {"d", "https://s", "/d", std::nullopt, "rd", "D", false, {}},
      {"e", "https://S", "/e", std::nullopt, "re", "E", false, {}},
  };
  SyncStatusTable table;
  PairStatus err;
  err.state = "error";
  err.last_error = "disk full";
  err.pending = 3;
  err.conflicts = {"x (conflicted copy).txt"};
  err.uploaded = 7;
  err.watch = "events";
  // Statuses are keyed by pair id. Pair d gets none, and b gets one that must not bring it into
  // the result.
  table.statuses["a"] = err;
  table.statuses["c"] = err;
  table.statuses["b"] = err;
  table.signed_in = true;

  auto views = server_pairs(pairs, "https://s", table, false);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].id, "a");
  EXPECT_EQ(views[0].local, "/a");
  EXPECT_EQ(views[0].remote_name, "A");
  EXPECT_EQ(views[0].state, "error");
  EXPECT_EQ(views[0].last_error, "disk full");
  EXPECT_EQ(views[0].uploaded, 7u);
  EXPECT_EQ(views[0].watch, "events");
  EXPECT_EQ(views[1].id, "c");
  EXPECT_EQ(views[1].state, "paused");  // the pair's pause beats the reported error
  EXPECT_EQ(views[2].id, "d");
  EXPECT_EQ(views[2].state, "idle");  // no entry: empty status
  EXPECT_EQ(views[2].last_sync, std::nullopt);
  EXPECT_EQ(views[2].pending, 0u);

  // Signing out changes the state of d, which has no reported status, from "idle" to "signed_out".
  table.signed_in = false;
  views = server_pairs(pairs, "https://s", table, false);
  EXPECT_EQ(views[2].state, "signed_out");
  // The last argument pauses everything. It wins over the error reported for a and over being
  // signed out, since signed_in is still false.
  views = server_pairs(pairs, "https://s", table, true);
  for (const auto& v : views) EXPECT_EQ(v.state, "paused") << v.id;
  EXPECT_TRUE(server_pairs(pairs, "https://none", table, false).empty());
}

}  // namespace
}  // namespace zelvane::core
