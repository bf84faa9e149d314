// Local copies of Vaulto documents against the fake Tarsel, with the save
// dialog stood in for: where the dialog starts, what reaches the disk, and
// that a failed or hostile download never touches the destination.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/files.hpp"
#include "office/local_copy.hpp"
#include "office_fixture.hpp"

namespace zelvane::office::testing {
namespace {

namespace fs = std::filesystem;

// Runs save_local_copy_of_node with the save dialog replaced by fixture fields, and checks the
// disk, the notices and the links. A copy first settles the document id and the session, asks the
// server for the node, opens the dialog, and only then downloads the content. Tests give the
// dialog's answer through dialog_answer or compute it from the request with choose; with neither
// set, the dialog counts as cancelled. The content goes through a temporary .part file in the
// destination folder, so several tests end by looking for leftovers there.
class LocalCopy : public OfficeTest {
 protected:
  LocalCopy() {
    folder = tarsel.vaulto().add_folder(std::nullopt, "Belgeler");
    node = tarsel.vaulto().add_file(folder, "Bütçe.xlsx", "server bytes");
    fs::create_directories(dir.path() / "out");
  }
  // The .part files of this process left in a folder.
  std::vector<fs::path> leftovers(const fs::path& in) {
    std::vector<fs::path> out;
    // Only the prefix is compared, so symlinks planted under such names count as well as real part
    // files; the test that plants them relies on this.
    for (const auto& p : files_in(in))
      if (p.filename().string().starts_with(".~zelvane-")) out.push_back(p);
    return out;
  }
  std::string folder;
  std::string node;
};

TEST_F(LocalCopy, SavesTheContentLinksItAndTheNextCopyStartsBesideIt) {
  const auto dest = dir.path() / "out" / "mine.xlsx";
  dialog_answer = std::optional<std::string>(dest.string());
  auto saved = save_local_copy_of_node(env, node);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, dest.string());
  EXPECT_EQ(core::read_file(dest).value_or(""), "server bytes");
  ASSERT_EQ(dialogs.size(), 1u);
  // Without a link for this node there is no earlier place to propose, so the request sets
  // downloads and uses the server's name. After the first save the link supplies both folder and
  // name.
  EXPECT_FALSE(dialogs[0].folder);
  EXPECT_TRUE(dialogs[0].downloads);
  EXPECT_EQ(dialogs[0].name, "Bütçe.xlsx");
  EXPECT_EQ(notices, (std::vector<Notice>{{"Local copy saved", "mine.xlsx"}}));
  EXPECT_EQ(links.get(), (OfficeLinks{{node, dest.string()}}));
  // Loading the file afresh shows that the link was also written to disk, not just kept in memory.
  EXPECT_EQ(load_office_links(env.links_file), links.get());
  EXPECT_TRUE(leftovers(dest.parent_path()).empty());

  // The next copy of the same document proposes the last place, and
  // replaces an existing file only once the new one is complete.
  tarsel.vaulto().set_content(node, "newer bytes");
  ASSERT_TRUE(save_local_copy_of_node(env, node));
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].folder, dest.parent_path());
  EXPECT_FALSE(dialogs[1].downloads);
  EXPECT_EQ(dialogs[1].name, "mine.xlsx");
  EXPECT_EQ(core::read_file(dest).value_or(""), "newer bytes");
  // The second save of the node replaces its link instead of adding another.
  EXPECT_EQ(links.get().size(), 1u);
}

// A hostile document name reaches the dialog as one plain file name, so
// Return saves into the folder the dialog shows and nowhere else; the user's
// own choice is then taken as it is.
TEST_F(LocalCopy, TheServersNameIsProposedAsOneFileName) {
  const auto hostile = tarsel.vaulto().add_file(folder, "../.config/autostart/x.desktop", "[Desktop Entry]");
  // The process id keeps this path apart from those of other test processes sharing /tmp.
  const std::string outside = "/tmp/zt-outside-" + std::to_string(::getpid());
  const auto absolute = tarsel.vaulto().add_file(folder, outside, "bytes");
  const auto dots = tarsel.vaulto().add_file(folder, "..", "bytes");
  // Return in the dialog: the proposed name in the folder it shows.
  const auto out = dir.path() / "out";
  // With std::filesystem, joining an absolute path drops the left side, so an unchanged absolute
  // name would really leave out and be caught by the checks below.
  choose = [&](const SaveDialogRequest& r) { return SaveAnswer(std::optional<std::string>((out / r.name).string())); };
  for (const auto& id : {hostile, absolute, dots}) ASSERT_TRUE(save_local_copy_of_node(env, id));
  ASSERT_EQ(dialogs.size(), 3u);
  // Each slash becomes an underscore, which joins the steps into one name; the leading dots may
  // stay, since they no longer stand alone as a path step.
  EXPECT_EQ(dialogs[0].name, ".._.config_autostart_x.desktop");
  const std::string flat = "_tmp_zt-outside-" + std::to_string(::getpid());
  EXPECT_EQ(dialogs[1].name, flat);
  // ".." has no slash to replace and would still mean the parent folder, so a fixed name takes its
  // place.
  EXPECT_EQ(dialogs[2].name, "dosya");
  std::vector<fs::path> saved;
  for (const auto& p : files_in(out)) saved.push_back(p.filename());
  // Directory order is unspecified. Sorted by bytes, '.' comes before '_' and '_' before 'd',
  // which is the order of the expected list.
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<fs::path>{".._.config_autostart_x.desktop", flat, "dosya"}));
  EXPECT_FALSE(fs::exists(dir.path() / ".config"));
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(LocalCopy, WithoutAnIdTheMainWindowsDocumentIsSaved) {
  const auto dest = dir.path() / "out" / "b.xlsx";
  dialog_answer = std::optional<std::string>(dest.string());
  main_url = tarsel.base_url() + "/sheets/" + node;
  ASSERT_TRUE(save_local_copy_of_node(env, std::nullopt));
  EXPECT_EQ(core::read_file(dest).value_or(""), "server bytes");

  // Neither address is a document page: the first is not on the server's base URL, the second has
  // one more segment after the id.
  for (const std::string& url : {std::string("app://localhost/index.html"), tarsel.base_url() + "/docs/" + node + "/extra"}) {
    main_url = url;
    auto r = save_local_copy_of_node(env, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "no-document") << url;
  }
  main_url.reset();
  EXPECT_EQ(save_local_copy_of_node(env, std::nullopt).error().text(), "no-document");
}

TEST_F(LocalCopy, RefusalsComeBeforeAnyRequestOrDialog) {
  // Requests recorded before this point are dropped, so the empty journal at the end speaks for
  // these calls alone.
  tarsel.server().clear_journal();
  // The first row has a valid id, so only the missing session can refuse it. The 65 letters are
  // all hex digits and fail by length, while "0g" and "ab_cd" each hold a character that is not a
  // hex digit.
  const struct {
    std::optional<std::string> id;
    bool signed_in;
    const char* answer;
  } cases[] = {
      {node, false, "not-linked"},
      {std::string(), true, "invalid"},
      {std::string(65, 'a'), true, "invalid"},
      {std::string("0g"), true, "invalid"},
      {std::string("ab_cd"), true, "invalid"},
  };
  for (const auto& c : cases) {
    if (c.signed_in) current = session;
    else current.reset();
    auto r = save_local_copy_of_node(env, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.answer) << c.id.value_or("(none)");
  }
  EXPECT_TRUE(tarsel.server().journal().empty());
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(LocalCopy, ServerRefusalsAnswerWithTheirTextAndOpenNoDialog) {
  // The id is well formed but belongs to no node, so the refusal comes from the server and not
  // from the format check.
  auto missing = save_local_copy_of_node(env, "00000000-0000-4000-8000-0000000000ff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not-found");
  // This reply has no name, which the dialog would need for its proposal, so the call must fail
  // before opening it.
  tarsel.server().route("GET", "/api/v1/vaulto/nodes/{id}",
                        [](const fake::Request&) { return fake::Response::json(200, R"({"id":"x"})"); });
  auto nameless = save_local_copy_of_node(env, node);
  ASSERT_FALSE(nameless);
  EXPECT_TRUE(nameless.error().text().starts_with("invalid: ")) << nameless.error().text();
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(LocalCopy, CancelAnswersNothingAndAVanishedDialogSaysSo) {
  auto cancelled = save_local_copy_of_node(env, node);
  ASSERT_TRUE(cancelled);
  // Cancelling is a success that holds no path, which callers can tell apart from the error below.
  EXPECT_FALSE(*cancelled);
  // Here the dialog goes away without giving any answer, not even a cancel.
  drop_dialog = true;
  auto dropped = save_local_copy_of_node(env, node);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "channel closed");
  EXPECT_TRUE(notices.empty());
  // The content is requested only once a destination is known, so neither call may have asked for
  // it.
  EXPECT_EQ(tarsel.server().requests("GET", "/api/v1/vaulto/nodes/{id}/content").size(), 0u);
}

TEST_F(LocalCopy, AConnectionCutMidBodyLeavesTheDestinationAndNoPartFile) {
  const auto dest = dir.path() / "out" / "keep.xlsx";
  ASSERT_TRUE(core::write_atomic(dest, "the user's own", false));
  dialog_answer = std::optional<std::string>(dest.string());
  // The connection breaks after the download has begun, so writing straight into the destination
  // would already have damaged the user's file.
  tarsel.server().fault("GET", "/api/v1/vaulto/nodes/{id}/content", fake::Fault::dropped_mid_body());
  auto r = save_local_copy_of_node(env, node);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("network: ")) << r.error().text();
  EXPECT_EQ(core::read_file(dest).value_or(""), "the user's own");
  EXPECT_TRUE(leftovers(dest.parent_path()).empty());
  // The link and the notice belong to a finished copy; a failed one leaves neither.
  EXPECT_TRUE(links.get().empty());
  EXPECT_TRUE(notices.empty());
}

TEST_F(LocalCopy, PlantedLinksAtTheTemporaryNamesAreNeverWrittenThrough) {
  const auto out = dir.path() / "out";
  const auto victim = dir.path() / "victim.txt";
  ASSERT_TRUE(core::write_atomic(victim, "untouched", false));
  // Every name this process would try first points elsewhere.
  const long pid = static_cast<long>(::getpid());
  // Both name forms are taken, one without a counter and 300 with one, which makes the 301 links
  // counted at the end. Opening any of them for writing without refusing links would change
  // victim.txt.
  fs::create_symlink(victim, out / fmt::format(".~zelvane-{}.part", pid));
  for (int n = 0; n < 300; ++n) fs::create_symlink(victim, out / fmt::format(".~zelvane-{}-{}.part", pid, n));
  const auto dest = out / "safe.xlsx";
  dialog_answer = std::optional<std::string>(dest.string());
  auto r = save_local_copy_of_node(env, node);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(core::read_file(dest).value_or(""), "server bytes");
  EXPECT_EQ(core::read_file(victim).value_or(""), "untouched");
  // A planted link moved onto the destination could read back the right bytes too, so the kind of
  // the entry is checked as well.
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(leftovers(out).size(), 301u);  // only the planted links
}

TEST_F(LocalCopy, CopiesRunningTogetherIntoOneFolderKeepTheirOwnBytes) {
  // Each document repeats a single letter, so even one byte from the other download shows up in
  // the comparison.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  const auto node_a = tarsel.vaulto().add_file(folder, "a.docx", a);
  const auto node_b = tarsel.vaulto().add_file(folder, "b.docx", b);
  const auto out = dir.path() / "out";
  choose = [out](const SaveDialogRequest& r) { return SaveAnswer(std::optional<std::string>((out / r.name).string())); };
  // Both answers are held back together, so the two downloads overlap.
  tarsel.server().fault("GET", "/api/v1/vaulto/nodes/{id}/content", fake::Fault::delayed(std::chrono::milliseconds(300)));
  // Each thread writes only its own result, and both are read after the joins.
  core::Result<std::optional<std::string>> ra, rb;
  std::thread ta([&] { ra = save_local_copy_of_node(env, node_a); });
  std::thread tb([&] { rb = save_local_copy_of_node(env, node_b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  // Comparing inside the macro keeps a failure from printing a whole MiB of text.
  EXPECT_EQ(core::read_file(out / "a.docx").value_or("") == a, true);
  EXPECT_EQ(core::read_file(out / "b.docx").value_or("") == b, true);
  EXPECT_TRUE(leftovers(out).empty());
  // Both threads add to the same links, and neither entry may be lost to the other.
  EXPECT_EQ(links.get().size(), 2u);
}

TEST_F(LocalCopy, AnUnwritableFolderFailsWithTheCreationErrorAndWritesNothing) {
  // A plain file stands where the folder should be, so creating anything below it fails with "Not
  // a directory". This holds for root too, whom permission bits alone would not stop.
  const auto blocker = dir.path() / "plain-file";
  ASSERT_TRUE(core::write_atomic(blocker, "x", false));
  dialog_answer = std::optional<std::string>((blocker / "copy.xlsx").string());
  auto r = save_local_copy_of_node(env, node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid: Not a directory");
  EXPECT_EQ(core::read_file(blocker).value_or(""), "x");
  EXPECT_TRUE(links.get().empty());
}

}  // namespace
}  // namespace zelvane::office::testing
