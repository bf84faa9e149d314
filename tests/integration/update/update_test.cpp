// The update flow against the fake Tarsel: check outcomes, download with
// progress and cancellation, signature failures and installation. Elevation
// cannot run here: pkexec is replaced by a recording stand-in, and the restart
// by one that records the program it would start.

#include "update/update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "runtime/runtime.hpp"
#include "update/update_loop.hpp"
#include "update/update_subsystem.hpp"
#include "support/fake_sleeper.hpp"
#include "support/fake_subsystems.hpp"
#include "support/file_log.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::update {
namespace {

using namespace std::chrono_literals;
using P = shell::UpdateStatus::Phase;

// The escape is split from "ELF" because E is a hex digit and would be read as part of \x7f. The
// result is 4 + 2000 = 2004 bytes that begin like a Linux program. The start matters: the "not a
// program" row below publishes a shell script and expects the install to fail.
const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(2000, 'n');

// Fills in just the version and the package, so a test can still change the signature, platform,
// file name or address before publishing.
fake::UpdateRelease release(std::string version, std::string package) {
  fake::UpdateRelease r;
  r.version = std::move(version);
  r.package = std::move(package);
  return r;
}

// Holds one updater whose outside effects are replaced by callbacks that record into the vectors
// below. The callbacks capture this rather than copies, so changing kind, elevated_exit or
// on_status takes effect without a new make_state. They lock mu because CommandsRunOnTheRuntime
// lets the commands run on other threads.
class UpdateFlow : public ::testing::Test {
 public:
  fake::FakeTarsel tarsel;
  test::TempDir dir;
  std::filesystem::path exe = dir.path() / "bin" / "zelvane-tarsel";
  std::unique_ptr<shell::State> state;
  test::FakeSubsystems subsystems;
  std::unique_ptr<UpdateSubsystem> update;
  test::FakeClock pace_clock;  // paces the check's log lines

  std::mutex mu;
  std::vector<std::string> statuses;  // payloads sent to "about"
  std::vector<std::string> other_windows;
  std::vector<DialogTexts> dialogs;
  std::vector<std::vector<std::string>> elevated;
  std::vector<std::filesystem::path> restarts;
  // Whether the downloaded package was still in the data folder when the
  // restart was asked for: the real restart replaces the process there.
  std::vector<bool> package_at_restart;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<tray::UpdateEntries> tray_texts;
  int elevated_exit = 0;
  InstallKind kind = InstallKind::Binary;
  // Called with the payload of an emitted event, on the thread that emits it.
  // DownloadCanBeCancelled uses it to act in the middle of a download.
  std::function<void(const std::string&)> on_status;

  // The text "old program" is what later tests read back to prove that the executable was or was
  // not replaced.
  void SetUp() override {
    std::filesystem::create_directories(exe.parent_path());
    ASSERT_TRUE(core::write_atomic(exe, "old program", false));
    make_state({}, tarsel.base_url());
  }

  // Builds State, Updater and UpdateSubsystem anew, so the status and the pending update start
  // over. The recording vectors, kind, elevated_exit, pace_clock and the fake server are left as
  // they are. A test that calls this in a loop has to reset those itself.
  void make_state(core::Managed managed, std::optional<std::string> server) {
    shell::State::Init init;
    init.settings.server = std::move(server);
    init.managed = std::move(managed);
    init.settings_path = dir.path() / "settings.json";
    init.data_dir = dir.path() / "data";
    init.lang = core::Lang::En;
    init.net.user_agent = "ZelvaneTarselDesktop/1.1.12 (linux)";
    state = std::make_unique<shell::State>(std::move(init));
    auto up = std::make_shared<Updater>();
    up->version = "1.1.12";
    // The key belongs to the fake server's own signer. A package signed by another UpdateSigner
    // therefore fails the check, as the "wrong key id" row expects.
    up->pubkey = tarsel.update_signer().public_key_base64();
    up->executable = [this] { return exe; };
    up->install_kind = [this](const std::filesystem::path&) { return kind; };
    up->download_dir = dir.path() / "data" / "updates";
    up->clock = &pace_clock;
    // Payloads for "about" are kept in order. For another window or event just the label is kept,
    // which is enough for a test to assert that there was none.
    up->emit = [this](std::string label, std::string event, std::string payload) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu);
        if (label == "about" && event == "zelvane://update") statuses.push_back(payload);
        else other_windows.push_back(label);
        // The hook is copied under the lock and called after it is released. A hook may lead back
        // into these callbacks, for example by cancelling a download, and locking the
        // non-recursive mu twice on one thread would hang the test.
        hook = on_status;
      }
      if (hook) hook(payload);
    };
    // Records the texts and drops the answer callback, so a dialog is never answered and nothing
    // that depends on an answer starts.
    up->show_dialog = [this](const DialogTexts& t, std::optional<std::string>, std::function<void(DialogAnswer)>) {
      std::lock_guard lock(mu);
      dialogs.push_back(t);
    };
    up->apply_tray = [this](const tray::UpdateEntries& t) {
      std::lock_guard lock(mu);
      tray_texts.push_back(t);
    };
    up->notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mu);
      notices.emplace_back(std::move(title), std::move(body));
    };
    // Starts no process. The command line is recorded and elevated_exit is returned as the exit
    // status, 0 unless a test sets it.
    up->run_program = [this](const std::vector<std::string>& argv) -> core::Result<int> {
      std::lock_guard lock(mu);
      elevated.push_back(argv);
      return elevated_exit;
    };
    // Returns success and lets the process live on, so the code after the restart request also
    // runs here, unlike in the real program. Whether the package still exists must be looked up at
    // this moment, because a later cleanup would hide that it came too late.
    up->restart = [this](const std::filesystem::path& p) -> core::Status {
      std::lock_guard lock(mu);
      restarts.push_back(p);
      std::error_code ec;
      package_at_restart.push_back(std::filesystem::exists(dir.path() / "data" / "updates" / "update.bin", ec) ||
                                   std::filesystem::exists(dir.path() / "data" / "updates" / "update.deb", ec));
      return {};
    };
    update = std::make_unique<UpdateSubsystem>(*state, up);
    subsystems.connect(*state, {.update = update.get()});
  }

  void publish(std::string version = "1.2.0", std::string package = kElf) {
    fake::UpdateRelease r;
    r.version = std::move(version);
    r.notes = "# Changes\n- faster";
    r.package = std::move(package);
    tarsel.publish_update(std::move(r));
  }
};

// Each row gives a starting condition and the four things that must agree afterwards: the returned
// value, the pending update, the status and the number of dialogs.
TEST_F(UpdateFlow, CheckOutcomes) {
  struct Row {
    const char* name;
    core::Managed managed;
    std::function<std::optional<std::string>(UpdateFlow&)> setup;  // returns the server address
    std::expected<std::optional<std::string>, std::string> result;  // version found, or the error
    shell::UpdateStatus status;
    std::size_t dialogs;
  };
  core::Managed off;
  off.disable_auto_update = true;
  core::Managed own_origin;
  own_origin.update_from_server_only = true;
  const auto server = [](UpdateFlow& f) -> std::optional<std::string> { return f.tarsel.base_url(); };
  const auto off_origin = [](UpdateFlow& f) -> std::optional<std::string> {
    fake::UpdateRelease r = release("1.2.0", kElf);
    // The same fake server on the same port, but with the host written as localhost. The rows that
    // use it expect this to count as a different origin from base_url(): with
    // update_from_server_only the release is treated as no update, otherwise it is offered.
    r.package_url = "http://localhost:" + std::to_string(f.tarsel.server().port()) + "/downloads/" + r.file_name;
    f.tarsel.publish_update(r);
    return f.tarsel.base_url();
  };
  const Row rows[] = {
      {"no server", {}, [](UpdateFlow&) { return std::optional<std::string>(); },
       std::unexpected("no_server"), shell::UpdateStatus::failed("no_server"), 1},
      {"managed off", off, server, std::unexpected("managed"), shell::UpdateStatus::managed(), 1},
      {"busy", {}, [](UpdateFlow& f) -> std::optional<std::string> {
         // The status is set on the first state made for the row and carried over to the second
         // one below. The check must leave it at 5 percent and show no dialog.
         f.state->update_status.set(shell::UpdateStatus::downloading(5));
         return f.tarsel.base_url();
       }, std::unexpected("busy"), shell::UpdateStatus::downloading(5), 0},
      {"up to date (204)", {}, server, std::optional<std::string>(), shell::UpdateStatus::up_to_date(), 1},
      {"up to date (same version)", {}, [](UpdateFlow& f) -> std::optional<std::string> {
         // Equal to the installed version set in make_state, so a manifest does arrive but offers
         // nothing newer.
         f.publish("1.1.12");
         return f.tarsel.base_url();
       }, std::optional<std::string>(), shell::UpdateStatus::up_to_date(), 1},
      {"available", {}, [](UpdateFlow& f) -> std::optional<std::string> {
         f.publish("1.2.0");
         return f.tarsel.base_url();
       }, std::optional<std::string>("1.2.0"), shell::UpdateStatus::available("1.2.0"), 1},
      {"network", {}, [](UpdateFlow&) -> std::optional<std::string> { return "http://127.0.0.1:1"; },
       std::unexpected("network"), shell::UpdateStatus::failed("network"), 1},
      {"server error", {}, [](UpdateFlow& f) -> std::optional<std::string> {
         f.tarsel.server().fault("GET", "/api/v1/desktop/update/**", fake::Fault::with_status(500));
         return f.tarsel.base_url();
       }, std::unexpected("server"), shell::UpdateStatus::failed("server"), 1},
      {"invalid manifest", {}, [](UpdateFlow& f) -> std::optional<std::string> {
         // A successful response whose version is a number instead of a string. It must end as
         // "server", just like the status 500 above.
         f.tarsel.server().fault("GET", "/api/v1/desktop/update/**", fake::Fault::with_status(200, "{\"version\":1}"));
         return f.tarsel.base_url();
       }, std::unexpected("server"), shell::UpdateStatus::failed("server"), 1},
      {"off origin, own origin only", own_origin, off_origin, std::optional<std::string>(),
       shell::UpdateStatus::up_to_date(), 1},
      {"off origin allowed", {}, off_origin, std::optional<std::string>("1.2.0"), shell::UpdateStatus::available("1.2.0"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so a release, a fault or a recorded dialog from the row before
    // would otherwise count towards this one.
    tarsel.withdraw_update();
    tarsel.server().clear_faults();
    dialogs.clear();
    statuses.clear();
    make_state({}, std::nullopt);  // the row's server comes from setup
    const auto address = row.setup(*this);
    // Setup needs a state to write to before the server address is known, and State takes the
    // address at construction. So there are two states per row, and the status that setup may have
    // set is moved from the first to the second.
    const shell::UpdateStatus before = state->update_status.get();
    make_state(row.managed, address);
    state->update_status.set(before);

    auto r = update_check(*state, std::string("about"));
    ASSERT_EQ(r.has_value(), row.result.has_value()) << (r ? "" : r.error());
    if (r) {
      // Two layers: r holds a value when the check itself worked, and the optional inside is empty
      // when there is no update. Dereferencing row.result is valid here because the assertion
      // above made both sides agree.
      EXPECT_EQ(*r ? std::optional<std::string>((*r)->version) : std::nullopt, *row.result);
      // A pending update exists exactly when a version was found. The "up to date" rows succeed
      // and still must leave it null.
      EXPECT_EQ(state->pending_update.get() != nullptr, row.result->has_value());
    } else {
      EXPECT_EQ(r.error(), row.result.error());
    }
    EXPECT_EQ(state->update_status.get(), row.status);
    EXPECT_EQ(dialogs.size(), row.dialogs);
    // The managed, busy and no-server rows are left out because they are refused without this
    // first status being required. For the others, "checking" has to be the first payload the
    // window sees.
    if (row.status.phase != P::Managed && row.dialogs == 1 && address) {
      EXPECT_EQ(statuses.front(), R"({"phase":"checking"})");
    }
    EXPECT_TRUE(other_windows.empty());
  }
}

// Guards the log against a server that sends huge versions and a page that asks again and again:
// long text must be cut, and repeated failures must be counted instead of written one by one.
TEST_F(UpdateFlow, VersionsOfMegabytesAndChecksAtThePagesPaceKeepTheLogsHistory) {
  test::InstalledFileLog file_log(dir.path() / "logs");
  std::string version;
  // The character takes two bytes in UTF-8, so the version is 2,000,000 bytes long.
  for (int i = 0; i < 1'000'000; ++i) version += "\xC2\x85";  // U+0085, six bytes once escaped
  const std::string manifest = R"({"version":")" + version + R"(","platforms":{}})";
  tarsel.server().fault("GET", "/api/v1/desktop/update/**", fake::Fault::with_status(200, manifest));
  // Five failing checks, one second apart on the fake clock. With the 600 that follow, 605 checks
  // reach the log's pacing.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(update_check(*state, std::string("about")), std::unexpected(std::string("server")));
    pace_clock.advance(1s);
  }
  // Then a check every second for ten minutes, as a page may ask.
  tarsel.server().clear_faults();
  tarsel.server().fault("GET", "/api/v1/desktop/update/**",
                        fake::Fault::with_status(200, R"({"version":"\u0085","platforms":{}})"));
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(update_check(*state, std::string("about")), std::unexpected(std::string("server")));
    pace_clock.advance(1s);
  }

  file_log.expect_history_and_bound();
  // The text is the common start of the failure line and of the summary line, so both are counted.
  // For 605 checks the bounds allow from 10 up to 10 + 1 + 2 * 10 = 31 lines.
  const auto lines = file_log.lines_with("zelvane::app: güncelleme denetimi");
  ASSERT_GE(lines.size(), 10u);
  // What the version began with, and how much of it was left out.
  std::string start;
  // 64 characters are kept, which is 128 bytes of the original. The count in the expected message
  // is the rest: 2,000,000 - 128 = 1,999,872.
  for (int i = 0; i < 64; ++i) start += "\\u0085";
  EXPECT_TRUE(lines[0].ends_with("güncelleme denetimi başarısız (server): release version is not a semantic version: " +
                                 start + "… [1999872 bayt kesildi]"))
      << lines[0].substr(0, 200);
  // A few a minute while the checks go on, with the count of the others.
  EXPECT_LE(lines.size(), 10u + 1u + 2u * 10u);
  EXPECT_FALSE(file_log.lines_with("güncelleme denetimi: son ").empty());
}

TEST_F(UpdateFlow, EndpointCarriesTargetVersionChannelAndBundle) {
  {
    // The inner block releases the settings lock before update_check runs on this same thread.
    std::lock_guard lock(state->settings.mutex());
    state->settings.record().channel = "beta test";
  }
  ASSERT_TRUE(update_check(*state, std::nullopt));
  const auto req = tarsel.server().wait_for_request("GET", "/api/v1/desktop/update/**");
  ASSERT_TRUE(req);
  // The space in "beta test" is sent as a plus sign. The version comes from Updater::version, and
  // bundle=bin from InstallKind::Binary; the deb test below sees "deb" instead.
  EXPECT_EQ(req->target, "/api/v1/desktop/update/linux/x86_64/1.1.12?channel=beta+test&bundle=bin");
  EXPECT_EQ(req->header("User-Agent"), "ZelvaneTarselDesktop/1.1.12 (linux)");
}

TEST_F(UpdateFlow, InstallBinaryReplacesItAndRestartsWithProgressInOrder) {
  // Three mebibytes on top of the 2004 bytes, so that the download is long enough to report
  // progress along the way.
  std::string big = kElf + std::string(3 << 20, 'b');
  publish("1.2.0", big);
  ASSERT_TRUE(update_check(*state, std::nullopt));
  // Drops what the check sent, so that front() and the loop below see the install's payloads
  // alone.
  statuses.clear();
  ASSERT_TRUE(update_install(*state, true));
  EXPECT_EQ(*core::read_file(exe), big);
  ASSERT_EQ(restarts, std::vector<std::filesystem::path>{exe});
  EXPECT_EQ(package_at_restart, std::vector<bool>{false}) << "the package outlives the restart";
  EXPECT_TRUE(elevated.empty());
  EXPECT_EQ(state->pending_update.get(), nullptr);

  // The three fixed payloads are the unknown percent at the start, 100 percent and "installing".
  // The index size() - 2 below also relies on this minimum.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), R"({"phase":"downloading","percent":null})");
  EXPECT_EQ(statuses.back(), R"({"phase":"installing"})");
  EXPECT_EQ(statuses[statuses.size() - 2], R"({"phase":"downloading","percent":100})");
  // Starts at -1 so that 0 is accepted as the first percent. The loop leaves out the first and
  // last payloads, which were compared above, and skips a null percent.
  int last = -1;
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    const auto j = nlohmann::json::parse(statuses[i]);
    ASSERT_EQ(j["phase"], "downloading");
    if (j["percent"].is_null()) continue;
    EXPECT_GT(j["percent"].get<int>(), last) << "each percent once, rising";
    last = j["percent"].get<int>();
  }
}

TEST_F(UpdateFlow, InstallDebGoesThroughPkexec) {
  kind = InstallKind::Deb;
  // A Debian package is an ar archive, and this is how one starts. The rest need not be valid,
  // since dpkg is not run.
  fake::UpdateRelease r = release("1.2.0", "!<arch>\ndebian-binary   rest");
  r.platform = "linux-x86_64-deb";
  r.file_name = "zelvane.deb";
  tarsel.publish_update(r);
  ASSERT_TRUE(update_check(*state, std::nullopt));
  EXPECT_EQ(tarsel.server().wait_for_request("GET", "/api/v1/desktop/update/**")->query_param("bundle"), "deb");
  ASSERT_TRUE(update_install(*state, false));
  ASSERT_EQ(elevated.size(), 1u);
  // The whole command is compared, since it would run with root rights: dpkg is given by its full
  // path, and the package is the downloaded file in the data folder.
  EXPECT_EQ(elevated[0], (std::vector<std::string>{"pkexec", "/usr/bin/dpkg", "-i",
                                                   (dir.path() / "data" / "updates" / "update.deb").string()}));
  EXPECT_EQ(restarts.size(), 1u);
  EXPECT_EQ(package_at_restart, std::vector<bool>{false});
  // With a deb, replacing the program is dpkg's job. The updater must not write to the executable
  // itself.
  EXPECT_EQ(*core::read_file(exe), "old program");
}

TEST_F(UpdateFlow, PackageThatCannotBeRemovedIsLoggedAndTheRestartStillHappens) {
  kind = InstallKind::Deb;
  fake::UpdateRelease r = release("1.2.0", "!<arch>\ndebian-binary   rest");
  r.platform = "linux-x86_64-deb";
  tarsel.publish_update(r);
  ASSERT_TRUE(update_check(*state, std::nullopt));
  const auto package = dir.path() / "data" / "updates" / "update.deb";
  // The installer leaves a folder with content where the package was: root
  // removes any file, but not a folder that is not empty.
  update->updater()->run_program = [&](const std::vector<std::string>&) -> core::Result<int> {
    std::filesystem::remove(package);
    std::filesystem::create_directories(package / "kept");
    return 0;
  };
  test::LogCapture logs;
  // The installer reported 0, so the install counts as done even though the cleanup failed. The
  // failure shows up just as a warning that names the path.
  ASSERT_TRUE(update_install(*state, false));
  EXPECT_EQ(restarts.size(), 1u);
  const auto records = logs.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const test::LogRecord& rec) {
    return rec.level == log::Level::Warn && rec.message.find(package.string()) != std::string::npos;
  }));
}

TEST_F(UpdateFlow, InstallFailuresKeepTheUpdatePending) {
  struct Row {
    const char* name;
    std::function<void(UpdateFlow&)> setup;
    std::string reason;
  };
  const Row rows[] = {
      {"bad signature", [](UpdateFlow& f) {
         fake::UpdateRelease r = release("1.2.0", kElf);
         // Signed with the right key, but over one extra byte, so the key matches and the content
         // does not.
         r.signature = f.tarsel.update_signer().sign(kElf + "x", "version:1.2.0");
         f.tarsel.publish_update(r);
       }, "signature"},
      {"wrong key id", [](UpdateFlow& f) {
         fake::UpdateRelease r = release("1.2.0", kElf);
         r.signature = fake::UpdateSigner().sign(kElf, "version:1.2.0");
         f.tarsel.publish_update(r);
       }, "signature"},
      {"signed for another version", [](UpdateFlow& f) {
         fake::UpdateRelease r = release("1.2.0", kElf);
         // The key and the package are right, but the signature is bound to 1.1.0 while the
         // manifest offers 1.2.0. Accepting it would let an old package pass as a new release.
         r.signed_version = "1.1.0";
         f.tarsel.publish_update(r);
       }, "signature"},
      {"no signed version", [](UpdateFlow& f) {
         fake::UpdateRelease r = release("1.2.0", kElf);
         r.signed_version = "";
         f.tarsel.publish_update(r);
       }, "signature"},
      {"truncated download", [](UpdateFlow& f) {
         f.publish();
         // The check still succeeds, because the fault covers the package's path and not the
         // manifest's.
         f.tarsel.server().fault("GET", "/downloads/{name}", fake::Fault::dropped_mid_body());
       }, "network"},
      {"package missing", [](UpdateFlow& f) {
         f.publish();
         f.tarsel.server().fault("GET", "/downloads/{name}", fake::Fault::with_status(404));
       }, "server"},
      {"not a program", [](UpdateFlow& f) { f.publish("1.2.0", "#!/bin/sh\necho hi\n"); }, "server"},
      {"elevation refused", [](UpdateFlow& f) {
         f.kind = InstallKind::Deb;
         f.elevated_exit = 126;
         fake::UpdateRelease r = release("1.2.0", "!<arch>\ndebian-binary x");
         r.platform = "linux-x86_64-deb";
         f.tarsel.publish_update(r);
       }, "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tarsel.server().clear_faults();
    // The "elevation refused" row changes kind and elevated_exit, and make_state does not restore
    // them.
    kind = InstallKind::Binary;
    elevated_exit = 0;
    make_state({}, tarsel.base_url());
    row.setup(*this);
    ASSERT_TRUE(update_check(*state, std::nullopt));
    const auto pending = state->pending_update.get();
    ASSERT_TRUE(pending);
    // The successful check has already shown a dialog, so it is dropped before the one for the
    // failed install is counted.
    dialogs.clear();
    // The second argument decides whether a failure is shown: true gives one dialog here, while
    // false in the next test gives none.
    auto r = update_install(*state, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.reason);
    EXPECT_EQ(state->update_status.get(), shell::UpdateStatus::install_failed(row.reason));
    // Compares pointers, so it must be the very same pending object and not an equal one fetched
    // or built again. This is what lets the dialog offer Install once more.
    EXPECT_EQ(state->pending_update.get(), pending);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "The update could not be installed");
    EXPECT_EQ(dialogs[0].action, DialogAction::Install);
    EXPECT_EQ(*core::read_file(exe), "old program");
    EXPECT_TRUE(restarts.empty());
  }
}

TEST_F(UpdateFlow, FailedInstallLeavesANewerPendingUpdateInPlace) {
  kind = InstallKind::Deb;
  fake::UpdateRelease r = release("1.2.0", "!<arch>\ndebian-binary x");
  r.platform = "linux-x86_64-deb";
  tarsel.publish_update(r);
  ASSERT_TRUE(update_check(*state, std::nullopt));
  auto newer = std::make_shared<PendingUpdate>(PendingUpdate{Release{"1.3.0", std::nullopt, "https://t/x", "s"}});
  // Changes the pending update while the install is running and then fails. Putting 1.2.0 back
  // after the failure would lose the newer 1.3.0.
  update->updater()->run_program = [&](const std::vector<std::string>&) -> core::Result<int> {
    state->pending_update.set(newer);  // a background check found 1.3.0 meanwhile
    return 1;
  };
  ASSERT_FALSE(update_install(*state, false));
  EXPECT_EQ(state->pending_update.get(), newer);
  EXPECT_TRUE(dialogs.size() == 1u) << "only the check's dialog: failures of the command show none";
}

TEST_F(UpdateFlow, DownloadCanBeCancelled) {
  // Eight mebibytes leave plenty still to download when the first percent arrives and the
  // cancellation is asked for.
  publish("1.2.0", kElf + std::string(8 << 20, 'c'));
  ASSERT_TRUE(update_check(*state, std::nullopt));
  // The first payload has a null percent and is passed over, so the cancellation comes once data
  // is flowing. It runs inside the emit callback, after mu has been released.
  on_status = [this](const std::string& payload) {
    if (payload.find("\"percent\":") != std::string::npos && payload.find("null") == std::string::npos)
      cancel_update_download(*state);
  };
  auto r = update_install(*state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "other");
  EXPECT_EQ(state->update_status.get(), shell::UpdateStatus::install_failed("other"));
  EXPECT_TRUE(state->pending_update.get());
  EXPECT_EQ(*core::read_file(exe), "old program");
  // A cancelled download must never reach the install phase, not even for a moment.
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.find("installing") != std::string::npos; }),
            0);
}

TEST_F(UpdateFlow, CommandsRunOnTheRuntime) {
  auto rt = runtime::Runtime::start({.workers = 2, .blocking = 2});
  ASSERT_TRUE(rt);
  // With a runtime set, the commands deliver their result through a callback. The promises make
  // the test thread wait for it before it looks at the recorded values.
  state->runtime = rt->get();
  publish();
  std::promise<std::expected<std::optional<UpdateInfo>, std::string>> checked;
  check_update(*state, "about", [&](auto r) { checked.set_value(std::move(r)); });
  auto r = checked.get_future().get();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(update_info_json(*r), R"({"version":"1.2.0","notes":"# Changes\n- faster"})");
  ASSERT_EQ(dialogs.size(), 1u);
  // The dialog shows the notes without the heading's "# ", while the JSON above keeps them as they
  // were published.
  EXPECT_EQ(dialogs[0].message, "Installed version: 1.1.12\n\nChanges\n- faster");

  std::promise<core::Status> installed;
  install_update(*state, [&](core::Status s) { installed.set_value(std::move(s)); });
  EXPECT_TRUE(installed.get_future().get());
  EXPECT_EQ(restarts.size(), 1u);
  // The state belongs to the fixture and outlives rt, which is destroyed at the end of this test,
  // so the pointer must not stay behind.
  state->runtime = nullptr;
}

// The loop runs on an io_context polled by the test thread against a fake
// clock and, with no runtime in State, runs its checks inline.
TEST_F(UpdateFlow, BackgroundLoopChecksAfter30sThenEvery6hWithoutStatus) {
  // The clock and the sleeper are declared before io, so io is destroyed before the objects that
  // the loop refers to.
  test::FakeClock clock;
  test::FakeSleeper sleeper(clock);
  boost::asio::io_context io;
  publish();
  auto checks = [&] { return tarsel.server().requests("GET", "/api/v1/desktop/update/**").size(); };
  boost::asio::co_spawn(io, update_loop(*state, sleeper), boost::asio::detached);
  // poll() runs what is ready and returns without waiting. The loop therefore moves on just here
  // and after an advance of the clock, which keeps the counts exact.
  io.poll();
  ASSERT_EQ(sleeper.waiting(), 1u);
  clock.advance(29s);
  io.poll();
  EXPECT_EQ(checks(), 0u);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(checks(), 1u);
  ASSERT_EQ(sleeper.waiting(), 1u) << "sleeps again after the check";
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (std::pair<std::string, std::string>{"Update ready — 1.2.0", "Use the tray menu to install it."}));
  EXPECT_EQ(state->update_status.get(), shell::UpdateStatus::idle());
  EXPECT_TRUE(state->pending_update.get());
  EXPECT_TRUE(statuses.empty());
  ASSERT_FALSE(tray_texts.empty());
  EXPECT_TRUE(tray_texts.back().install_enabled) << "the tray's install entry follows the pending update";

  // The six hours count from the first check at 30 s. One second short of them there is still one
  // request, and the next second brings the second.
  clock.advance(6h - 1s);
  io.poll();
  EXPECT_EQ(checks(), 1u);
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(checks(), 2u);

  // A busy phase skips a round, and the loop goes on sleeping.
  state->update_status.set(shell::UpdateStatus::downloading(3));
  clock.advance(6h);
  io.poll();
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(sleeper.waiting(), 1u);
  io.stop();
}

TEST_F(UpdateFlow, BackgroundLoopNeverChecksWhenManagedOff) {
  // Disabled by the administrator's settings, the loop must still go back to sleep each round but
  // send nothing. The three rounds cover 30 s and two waits of 6 h.
  core::Managed off;
  off.disable_auto_update = true;
  make_state(off, tarsel.base_url());
  test::FakeClock clock;
  test::FakeSleeper sleeper(clock);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, update_loop(*state, sleeper), boost::asio::detached);
  io.poll();
  for (int i = 0; i < 3; ++i) {
    clock.advance(i == 0 ? 30s : 6h);
    io.poll();
    ASSERT_EQ(sleeper.waiting(), 1u);
  }
  EXPECT_TRUE(tarsel.server().requests("GET", "/api/v1/desktop/update/**").empty());
  io.stop();
}

}  // namespace
}  // namespace zelvane::update
