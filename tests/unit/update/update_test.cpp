// The update flow's pure parts and its State-level status rules: texts,
// excerpts, status JSON, proxy bypass, release manifests, signatures made
// with a key created here, progress, the binary replacement and the routing
// of the status event.

#include "update/update.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/launch_env.hpp"
#include "fake_tarsel/update_signer.hpp"
#include "update/minisign.hpp"
#include "update/update_subsystem.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::update {
namespace {

using core::Lang;
using P = shell::UpdateStatus::Phase;

TEST(UpdateStatusJson, EachPhaseWithItsData) {
  const std::pair<shell::UpdateStatus, std::string> cases[] = {
      {shell::UpdateStatus::idle(), R"({"phase":"idle"})"},
      {shell::UpdateStatus::checking(), R"({"phase":"checking"})"},
      {shell::UpdateStatus::up_to_date(), R"({"phase":"up_to_date"})"},
      {shell::UpdateStatus::available("1.2.0"), R"({"phase":"available","version":"1.2.0"})"},
      {shell::UpdateStatus::managed(), R"({"phase":"managed"})"},
      {shell::UpdateStatus::failed("network"), R"({"phase":"failed","reason":"network"})"},
      {shell::UpdateStatus::downloading(42), R"({"phase":"downloading","percent":42})"},
      {shell::UpdateStatus::downloading(std::nullopt), R"({"phase":"downloading","percent":null})"},
      {shell::UpdateStatus::installing(), R"({"phase":"installing"})"},
      {shell::UpdateStatus::install_failed("signature"), R"({"phase":"install_failed","reason":"signature"})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(update_status_json(status), json);
  EXPECT_TRUE(is_busy(shell::UpdateStatus::checking()));
  EXPECT_TRUE(is_busy(shell::UpdateStatus::downloading(1)));
  EXPECT_TRUE(is_busy(shell::UpdateStatus::installing()));
  EXPECT_FALSE(is_busy(shell::UpdateStatus::failed("other")));
}

TEST(ReleaseNotesExcerpt, Rules) {
  EXPECT_EQ(release_notes_excerpt("# Changes\n\n- a\r\n- b"), "Changes\n- a\n- b");
  EXPECT_EQ(release_notes_excerpt("  ## Title ##x \n   \n#\n"), "Title ##x");
  EXPECT_EQ(release_notes_excerpt("\n  \n###\n"), std::nullopt);
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(release_notes_excerpt(ten), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8…");
  std::string eight;
  for (int i = 1; i <= 8; ++i) eight += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(release_notes_excerpt(eight), "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8");
  EXPECT_EQ(release_notes_excerpt(std::string(600, 'x')), std::string(500, 'x') + "…");
  // Characters, not bytes: 600 two-byte letters keep 500 letters.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "ü";
  std::string wide500;
  for (int i = 0; i < 500; ++i) wide500 += "ü";
  EXPECT_EQ(release_notes_excerpt(wide), wide500 + "…");
  EXPECT_EQ(release_notes_excerpt(std::string(500, 'y')), std::string(500, 'y'));
}

TEST(UpdateDialogTexts, ByOutcome) {
  const std::optional<std::string> server = "https://t.example//";
  CheckOutcome up;
  auto d = update_dialog_texts(Lang::En, up, "1.1.12", server);
  EXPECT_EQ(d.title, "Zelvane Tarsel is up to date");
  EXPECT_EQ(d.message, "Installed version: 1.1.12\nServer checked: https://t.example");
  EXPECT_EQ(d.ok_label, "OK");
  EXPECT_FALSE(d.cancel_label);
  EXPECT_EQ(d.action, DialogAction::None);

  CheckOutcome avail{CheckOutcome::Kind::Available, "1.2.0", "# New\n- fast", ""};
  d = update_dialog_texts(Lang::En, avail, "1.1.12", server);
  EXPECT_EQ(d.title, "New version 1.2.0 is ready");
  EXPECT_EQ(d.message, "Installed version: 1.1.12\n\nNew\n- fast");
  EXPECT_EQ(d.ok_label, "Install now and restart");
  EXPECT_EQ(d.cancel_label, "Later");
  EXPECT_EQ(d.action, DialogAction::Install);
  avail.notes = "\n#\n";
  EXPECT_EQ(update_dialog_texts(Lang::En, avail, "1.1.12", server).message, "Installed version: 1.1.12");

  CheckOutcome managed{CheckOutcome::Kind::Managed, "", std::nullopt, ""};
  d = update_dialog_texts(Lang::De, managed, "1.1.12", server);
  EXPECT_EQ(d.title, "Updates werden von Ihrer Organisation verwaltet");
  EXPECT_EQ(d.action, DialogAction::None);

  CheckOutcome no_server{CheckOutcome::Kind::Failed, "", std::nullopt, "no_server"};
  d = update_dialog_texts(Lang::En, no_server, "1.1.12", std::nullopt);
  EXPECT_EQ(d.kind, DialogKind::Warning);
  EXPECT_EQ(d.ok_label, "OK");
  EXPECT_FALSE(d.cancel_label);
  EXPECT_EQ(d.action, DialogAction::None);

  CheckOutcome network{CheckOutcome::Kind::Failed, "", std::nullopt, "network"};
  d = update_dialog_texts(Lang::En, network, "1.1.12", server);
  EXPECT_EQ(d.message, "Could not reach https://t.example. Check your network connection and try again.");
  EXPECT_EQ(d.ok_label, "Try again");
  EXPECT_EQ(d.cancel_label, "Close");
  EXPECT_EQ(d.action, DialogAction::Retry);
  EXPECT_EQ(update_error_text(Lang::En, "network", std::nullopt),
            "Could not reach —. Check your network connection and try again.");
  EXPECT_EQ(update_error_text(Lang::En, "whatever", server), update_error_text(Lang::En, "other", server));

  d = install_failed_dialog_texts(Lang::En, "signature", server);
  EXPECT_EQ(d.title, "The update could not be installed");
  EXPECT_EQ(d.action, DialogAction::Install);
  EXPECT_EQ(d.ok_label, "Try again");
}

TEST(UpdateDialogAnswer, FirstButton) {
  using K = DialogAnswer::Kind;
  EXPECT_TRUE(first_button_chosen({K::Ok, ""}, "Try again"));
  EXPECT_TRUE(first_button_chosen({K::Yes, ""}, "Try again"));
  EXPECT_TRUE(first_button_chosen({K::Custom, "Try again"}, "Try again"));
  EXPECT_TRUE(first_button_chosen({K::Custom, "Ok"}, ""));
  EXPECT_FALSE(first_button_chosen({K::Custom, "Ok"}, "Try again"));
  EXPECT_FALSE(first_button_chosen({K::Cancel, ""}, "Try again"));
  EXPECT_FALSE(first_button_chosen({K::Closed, ""}, "Try again"));
}

TEST(UpdateEndpoint, ChannelIsEncodedAndPlaceholdersFilled) {
  EXPECT_EQ(update_endpoint("https://t.example", "beta"),
            "https://t.example/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}"
            "?channel=beta&bundle={{bundle_type}}");
  EXPECT_EQ(update_endpoint("https://t.example", "a b&bundle=x"),
            "https://t.example/api/v1/desktop/update/{{target}}/{{arch}}/{{current_version}}"
            "?channel=a+b%26bundle%3Dx&bundle={{bundle_type}}");
  UpdateTarget target{"linux", "x86_64", "1.1.12", InstallKind::Deb};
  EXPECT_EQ(fill_endpoint(update_endpoint("https://t.example", "stable"), target),
            "https://t.example/api/v1/desktop/update/linux/x86_64/1.1.12?channel=stable&bundle=deb");
}

TEST(NoProxy, HostMatchTable) {
  const std::string list = " *.corp.test , 10.0.0.0/8";
  EXPECT_TRUE(no_proxy_matches(list, "corp.test"));
  EXPECT_TRUE(no_proxy_matches(list, "a.corp.test"));
  EXPECT_TRUE(no_proxy_matches(list, "A.Corp.Test"));
  EXPECT_TRUE(no_proxy_matches(list, "10.1.2.3"));
  EXPECT_FALSE(no_proxy_matches(list, "corp.test.example"));
  EXPECT_FALSE(no_proxy_matches(list, "xcorp.test"));
  EXPECT_FALSE(no_proxy_matches(list, "11.1.2.3"));
  EXPECT_FALSE(no_proxy_matches(" , ,, ", "corp.test"));
  EXPECT_TRUE(no_proxy_matches("*", "anything"));
  EXPECT_TRUE(no_proxy_matches("::1", "[::1]"));
  EXPECT_TRUE(no_proxy_matches("fd00::/+8", "[fd12::1]"));
  EXPECT_FALSE(no_proxy_matches("fd00::/8", "10.0.0.1"));
  EXPECT_FALSE(no_proxy_matches("10.0.0.0/33", "10.0.0.1"));
  EXPECT_FALSE(no_proxy_matches("bogus/8", "10.0.0.1"));
  EXPECT_TRUE(no_proxy_matches("..example.org", "www.example.org"));
}

TEST(UpdateProxy, BypassThenExplicitProxy) {
  net::NetConfig net;
  net.proxy = "http://proxy.test:3128";
  net.no_proxy = "*.corp.test,10.0.0.0/8";
  const auto proxy_for = [&](std::string_view u) { return choose_update_proxy(net, *core::parse_url(u)); };
  EXPECT_EQ(proxy_for("https://corp.test/x"), std::nullopt);
  EXPECT_EQ(proxy_for("https://10.1.2.3/x"), std::nullopt);
  EXPECT_EQ(proxy_for("https://corp.test.example/x"), "http://proxy.test:3128");
  net.proxy = "http://[bad";
  EXPECT_EQ(proxy_for("https://corp.test.example/x"), std::nullopt);
}

TEST(Versions, SemanticPrecedence) {
  EXPECT_EQ(compare_versions("1.2.0", "1.1.12"), 1);
  EXPECT_EQ(compare_versions("1.1.12", "1.1.12"), 0);
  EXPECT_EQ(compare_versions("1.1.10", "1.1.9"), 1);
  EXPECT_EQ(compare_versions("1.2.0-beta.2", "1.2.0"), -1);
  EXPECT_EQ(compare_versions("1.2.0-beta.11", "1.2.0-beta.2"), 1);
  EXPECT_EQ(compare_versions("1.2.0-beta", "1.2.0-beta.1"), -1);
  EXPECT_EQ(compare_versions("1.2.0-1", "1.2.0-alpha"), -1);
  EXPECT_EQ(compare_versions("1.2.0+build", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("1.2", "1.1.12"), std::nullopt);
}

TEST(ReleaseManifest, StrictReadingAndPlatformChoice) {
  const UpdateTarget bin{"linux", "x86_64", "1.1.12", InstallKind::Binary};
  const UpdateTarget deb{"linux", "x86_64", "1.1.12", InstallKind::Deb};
  const std::string both =
      R"({"version":"1.2.0","notes":null,"platforms":{"linux-x86_64-deb":{"url":"https://t.example/a.deb","signature":"s1"},)"
      R"("linux-x86_64":{"url":"https://t.example/a","signature":"s2"}}})";
  auto r = read_release(both, deb);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "https://t.example/a.deb");
  EXPECT_EQ((*r)->notes, std::nullopt);
  r = read_release(both, bin);  // no "-bin" entry: the fallback target
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->signature, "s2");

  r = read_release(R"({"version":"1.1.12","platforms":{}})", bin);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "not newer: no update";

  const char* server_errors[] = {
      R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://t/a","signature":"s"}}})",
      R"({"version":"1.2.0","version":"1.3.0","platforms":{}})",
      R"({"version":"1.2","platforms":{}})",
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"not a url","signature":"s"}}})",
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://t/a"}}})",
      R"({"version":"1.2.0"})",
      R"([1,2)",
  };
  for (const char* body : server_errors) {
    auto e = read_release(body, bin);
    ASSERT_FALSE(e) << body;
    EXPECT_EQ(e.error().reason, "server") << body;
  }
}

class MinisignTest : public ::testing::Test {
 protected:
  fake::UpdateSigner signer;
  manifest::MinisignKey key = *manifest::decode_minisign_pubkey(signer.public_key_base64());
};

TEST_F(MinisignTest, VerifiesBothAlgorithmsAndRejectsTampering) {
  const std::string data = "package bytes\x01\x02";
  for (bool prehashed : {true, false}) {
    auto sig = minisign::decode_signature(signer.sign(data, "timestamp:1\tversion:1.2.0", prehashed));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(minisign::verify_bytes(key, *sig, data));
    EXPECT_FALSE(minisign::verify_bytes(key, *sig, data + "x"));
    auto forged = *sig;
    forged.trusted_comment = "timestamp:1\tversion:9.9.9";
    EXPECT_FALSE(minisign::verify_bytes(key, forged, data)) << "trusted comment is covered";
    EXPECT_EQ(minisign::trusted_comment_field(sig->trusted_comment, "version"), "1.2.0");
  }
  fake::UpdateSigner other;
  auto foreign = minisign::decode_signature(other.sign(data, "version:1.2.0"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(minisign::verify_bytes(key, *foreign, data).error().text(), "signed with another key");
  auto same_id = *foreign;
  same_id.key_id = key.key_id;
  EXPECT_FALSE(minisign::verify_bytes(key, same_id, data));

  EXPECT_FALSE(minisign::decode_signature("not base64!"));
  EXPECT_FALSE(minisign::decode_signature(core::base64_encode("untrusted comment: x\nAAAA\n")));
  EXPECT_EQ(minisign::trusted_comment_field("timestamp:1 file:x", "version"), std::nullopt);
  EXPECT_EQ(minisign::trusted_comment_field("myversion:1\tversion:2", "version"), "2");
}

// Found by fuzzing the signature reader: a file may end its lines with CR LF
// (one CR before each LF is dropped); the trusted comment, which the global
// signature covers, must come out the same as with LF alone.
TEST_F(MinisignTest, CrLfLineEndsReadAsLf) {
  const std::string data = "package";
  const auto file = core::base64_decode(signer.sign(data, "timestamp:1\tversion:1.2.0"));
  ASSERT_TRUE(file);
  std::string crlf;
  for (const char c : *file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto sig = minisign::parse_signature_file(crlf);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:1.2.0");
  EXPECT_TRUE(minisign::verify_bytes(key, *sig, data));
}

TEST_F(MinisignTest, VerifyPackageBindsVersionAndFormat) {
  test::TempDir dir;
  const auto file = dir.path() / "pkg";
  const std::string elf = std::string("\x7f" "ELF", 4) + "rest of binary";
  ASSERT_TRUE(core::write_atomic(file, elf, false));
  const auto pub = signer.public_key_base64();
  const auto release = [&](std::string version, std::string comment) {
    return Release{std::move(version), std::nullopt, "https://t/a", signer.sign(elf, comment)};
  };
  EXPECT_TRUE(verify_package(pub, release("1.2.0", "version:1.2.0"), file, InstallKind::Binary));
  EXPECT_EQ(verify_package(pub, release("1.2.0", "version:1.1.0"), file, InstallKind::Binary).error().reason,
            "signature");
  EXPECT_EQ(verify_package(pub, release("1.2.0", "timestamp:1"), file, InstallKind::Binary).error().reason,
            "signature");
  EXPECT_EQ(verify_package(pub, release("1.2.0", "version:1.2.0"), file, InstallKind::Deb).error().reason, "server");
  fake::UpdateSigner other;
  EXPECT_EQ(verify_package(other.public_key_base64(), release("1.2.0", "version:1.2.0"), file, InstallKind::Binary)
                .error()
                .reason,
            "signature");
}

TEST(DownloadProgressTest, PublishesEachChangeOnce) {
  DownloadProgress p;
  std::vector<std::optional<unsigned>> published;
  for (std::uint64_t chunk : {300, 300, 300, 100})
    if (auto pct = p.feed(chunk, 1000)) published.push_back(*pct);
  EXPECT_EQ(published, (std::vector<std::optional<unsigned>>{30, 60, 90, 100}));

  DownloadProgress unknown;
  published.clear();
  for (int i = 0; i < 4; ++i)
    if (auto pct = unknown.feed(300, std::nullopt)) published.push_back(*pct);
  EXPECT_EQ(published, (std::vector<std::optional<unsigned>>{std::nullopt}));

  DownloadProgress small;  // many chunks inside one percent publish once
  published.clear();
  for (int i = 0; i < 10; ++i)
    if (auto pct = small.feed(1, 10000)) published.push_back(*pct);
  EXPECT_EQ(published, (std::vector<std::optional<unsigned>>{0}));

  DownloadProgress huge;  // no overflow, capped at 100
  EXPECT_EQ(huge.feed(UINT64_MAX / 2, 10), std::optional<std::optional<unsigned>>(100u));
}

TEST(ReplaceBinary, AtomicInPlaceWithMode) {
  test::TempDir dir;
  const auto exe = dir.path() / "zelvane-tarsel";
  const auto pkg = dir.path() / "download";
  ASSERT_TRUE(core::write_atomic(exe, "old", false));
  ::chmod(exe.c_str(), 0751);
  ASSERT_TRUE(core::write_atomic(pkg, "new program", false));
  ASSERT_TRUE(replace_binary(exe, pkg));
  EXPECT_EQ(*core::read_file(exe), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";

  // A target directory that is a regular file: nothing changes, the error says why.
  const auto blocked = dir.path() / "download" / "exe";
  auto r = replace_binary(blocked, pkg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "other");
  EXPECT_EQ(*core::read_file(exe), "new program");
}

TEST(InstallKindDetection, OnlyFilesListedByDpkgUnderSystemPaths) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_atomic(dir.path() / "zelvane-desktop.list", "/.\n/usr\n/usr/bin/zelvane-tarsel\n", false));
  EXPECT_EQ(detect_install_kind("/usr/bin/zelvane-tarsel", dir.path()), InstallKind::Deb);
  EXPECT_EQ(detect_install_kind("/usr/bin/other", dir.path()), InstallKind::Binary);
  EXPECT_EQ(detect_install_kind("/home/u/build/zelvane-tarsel", dir.path()), InstallKind::Binary);
  EXPECT_EQ(bundle_type(InstallKind::Deb), "deb");
  EXPECT_EQ(bundle_type(InstallKind::Binary), "bin");
}

TEST(InstallDeb, ElevatesDpkgWithAnArgumentVector) {
  std::vector<std::string> argv;
  int code = 0;
  RunProgram run = [&](const std::vector<std::string>& a) -> core::Result<int> {
    argv = a;
    return code;
  };
  ASSERT_TRUE(install_deb("/tmp/x/../u dir/update.deb", run));
  EXPECT_EQ(argv, (std::vector<std::string>{"pkexec", "/usr/bin/dpkg", "-i", "/tmp/u dir/update.deb"}));
  code = 126;
  EXPECT_EQ(install_deb("/tmp/update.deb", run).error().reason, "other");
  code = 1;
  EXPECT_EQ(install_deb("/tmp/update.deb", run).error().reason, "other");
  RunProgram missing = [](const std::vector<std::string>&) -> core::Result<int> { return core::fail("ENOENT"); };
  EXPECT_EQ(install_deb("/tmp/update.deb", missing).error().reason, "other");
  // The real runner passes arguments without a shell.
  EXPECT_EQ(run_program({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(run_program({"true", "; exit 5"}), 0);
  EXPECT_FALSE(run_program({"/nonexistent/program"}));
}

// The installer is the user's: it gets the TMPDIR the user gave the program,
// not the one the program points its web processes at.
TEST(InstallDeb, TheInstallerGetsTheUsersTemporaryFolder) {
  const char* given = g_getenv("TMPDIR");
  const std::string old_tmp = given ? given : "";
  g_setenv("TMPDIR", "/users/own/tmp", TRUE);
  core::keep_user_tmpdir();
  g_setenv("TMPDIR", "/the/programs/run-1", TRUE);
  EXPECT_EQ(run_program({"sh", "-c", "test \"$TMPDIR\" = /users/own/tmp"}), 0);
  if (given) g_setenv("TMPDIR", old_tmp.c_str(), TRUE);
  else g_unsetenv("TMPDIR");
}

// ---- status in State ----

class UpdateStateTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<shell::State> state = [this] {
    shell::State::Init init;
    init.settings_path = dir.path() / "settings.json";
    init.data_dir = dir.path();
    init.lang = Lang::En;
    return std::make_unique<shell::State>(std::move(init));
  }();
  std::vector<std::tuple<std::string, std::string, std::string>> events;
  std::vector<tray::UpdateEntries> tray;
  test::FakeSubsystems subsystems;
  std::unique_ptr<UpdateSubsystem> update;

  void SetUp() override {
    auto up = std::make_shared<Updater>();
    up->emit = [this](std::string l, std::string e, std::string p) { events.emplace_back(l, e, p); };
    up->apply_tray = [this](const tray::UpdateEntries& t) { tray.push_back(t); };
    update = std::make_unique<UpdateSubsystem>(*state, up);
    subsystems.connect(*state, {.update = update.get()});
  }
};

TEST_F(UpdateStateTest, StatusGoesToTheAboutWindowOnlyAndRefreshesTheTray) {
  ASSERT_TRUE(begin_update_status(*state, shell::UpdateStatus::checking()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_tuple(std::string("about"), std::string("zelvane://update"),
                                       std::string(R"({"phase":"checking"})")));
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_FALSE(tray[0].check_enabled);

  // Busy: a second start is refused and nothing is published.
  EXPECT_FALSE(begin_update_status(*state, shell::UpdateStatus::downloading(std::nullopt)));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(state->update_status.get().phase, P::Checking);

  set_update_status(*state, shell::UpdateStatus::available("1.2.0"));
  EXPECT_EQ(std::get<2>(events.back()), R"({"phase":"available","version":"1.2.0"})");
  EXPECT_TRUE(begin_update_status(*state, shell::UpdateStatus::checking()));
  for (const auto& e : events) EXPECT_EQ(std::get<0>(e), "about");
}

TEST_F(UpdateStateTest, InstallWithNothingPendingGoesIdle) {
  state->update_status.set(shell::UpdateStatus::up_to_date());
  auto r = update_install(*state, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no update");
  EXPECT_EQ(state->update_status.get(), shell::UpdateStatus::idle());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::get<2>(events[0]), R"({"phase":"downloading","percent":null})");
  EXPECT_EQ(std::get<2>(events.back()), R"({"phase":"idle"})");

  state->update_status.set(shell::UpdateStatus::checking());
  EXPECT_EQ(update_install(*state, true).error().text(), "busy");
}

TEST_F(UpdateStateTest, CheckWithoutServerFailsWithoutLogAndShowsOneButtonDialog) {
  std::vector<DialogTexts> dialogs;
  update->updater()->show_dialog = [&](const DialogTexts& t, std::optional<std::string>, auto) { dialogs.push_back(t); };
  auto r = update_check(*state, std::string("about"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no_server");
  EXPECT_EQ(state->update_status.get(), shell::UpdateStatus::failed("no_server"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_FALSE(dialogs[0].cancel_label);
  EXPECT_EQ(update_info_json(std::nullopt), "null");
  EXPECT_EQ(update_info_json(UpdateInfo{"1.2.0", std::nullopt}), R"({"version":"1.2.0","notes":null})");
}

}  // namespace
}  // namespace zelvane::update
