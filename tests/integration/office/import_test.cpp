// The import of local documents against the fake Tarsel: the request as the
// server sees it, the folder for imported documents, the size limit, replies
// that cannot be used, and the way every document reaches the queue.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "office/import.hpp"
#include "office_fixture.hpp"

namespace zelvane::office::testing {
namespace {

// Drives office_import_task directly, and in the last test through queue_office_files, with real
// files on disk and the fake server behind the session. The checks compare the requests the server
// recorded, the notices shown, the editor routes opened and the document links kept. Setting
// folder_id skips the search for the import folder, so tests that are not about that folder set it
// first. The tests change current, folder_id and env between calls to switch the account, the
// folder or whether files may be opened at all.
constexpr const char* kUploading = "Uploading file to Vaulto…";
constexpr const char* kFailed = "The file could not be opened";

class OfficeImport : public OfficeTest {
 protected:
  // A file of that size without its blocks (sparse).
  std::filesystem::path sparse_file(const std::string& name, std::uint64_t size) {
    const auto path = write_file(name, "");
    // Holes read back as zeros, so the import can still send a body of the full length.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  // The count runs over the server's whole journal, so it adds up over the calls of one test.
  std::size_t count(const char* method, const char* pattern) { return tarsel.server().requests(method, pattern).size(); }
};

TEST_F(OfficeImport, StreamsTheDocumentIntoANewFolderAndOpensTheEditor) {
  std::string bytes;
  // The lines all differ, so a lost, repeated or swapped chunk of the stream would change the hash
  // compared below.
  for (int i = 0; bytes.size() < 200 * 1024; ++i) bytes += "satır " + std::to_string(i) + "\n";
  // The space and the Ü (bytes C3 9C) put the query encoding to the test: they must arrive as +
  // and %C3%9C.
  const auto path = write_file("Rapor \xC3\x9Cnal.docx", bytes);

  office_import_task(env, session, {path.string()});

  auto folder = tarsel.vaulto().child(std::nullopt, "Opened from desktop");
  ASSERT_TRUE(folder) << "the folder was not created";
  EXPECT_EQ(folder->kind, "folder");
  // The task has returned by now, so the import must already be there and the wait can be zero.
  auto imp = tarsel.office().wait_for_import(1, std::chrono::seconds(0));
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->query, "name=Rapor+%C3%9Cnal.docx&parent_id=" + folder->id + "&source=desktop");
  EXPECT_EQ(imp->content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(imp->content_length, std::to_string(bytes.size()));
  EXPECT_EQ(imp->size, bytes.size());
  EXPECT_EQ(imp->sha256, fake::FakeVaulto::sha256_hex(bytes));
  const auto sent = tarsel.server().requests("POST", "/api/v1/office/import");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer_token(), kToken);
  EXPECT_EQ(sent[0].header("X-Client"), "desktop");
  const auto created = tarsel.server().requests("POST", "/api/v1/vaulto/folders");
  ASSERT_EQ(created.size(), 1u);
  // The body names no parent, so the folder is made at the top level.
  EXPECT_EQ(created[0].body, R"({"name":"Opened from desktop"})");
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");

  EXPECT_EQ(notices, (std::vector<Notice>{{kUploading, ""}}));
  EXPECT_EQ(routes, (std::vector<std::string>{"/docs/" + imp->node_id}));
  EXPECT_EQ(links.get(), (OfficeLinks{{imp->node_id, path.string()}}));
  // Memory and disk must agree: the file holds an items array of [node id, path] pairs.
  EXPECT_EQ(core::read_file(env.links_file).value_or(""),
            R"({"items":[[")" + imp->node_id + R"(",")" + path.string() + R"("]]})");
}

TEST_F(OfficeImport, FolderIsTheChosenOneOrFoundByNameOrCreated) {
  const auto doc = write_file("a.txt", "hi");
  {
    SCOPED_TRACE("a chosen folder is taken without asking the server");
    folder_id = tarsel.vaulto().add_folder(std::nullopt, "Chosen");
    office_import_task(env, session, {doc.string()});
    EXPECT_EQ(count("GET", "/api/v1/vaulto/nodes"), 0u);
    EXPECT_EQ(count("POST", "/api/v1/vaulto/folders"), 0u);
    EXPECT_EQ(tarsel.office().imports().back().parent_id, *folder_id);
    folder_id.reset();
  }
  {
    SCOPED_TRACE("the first folder of that name, in any ASCII case; other kinds are passed over");
    // This file has the exact name and is added first, so a match by name alone would pick it over
    // the folder below.
    tarsel.vaulto().add_file(std::nullopt, "Opened from desktop", "not a folder");
    const auto upper = tarsel.vaulto().add_folder(std::nullopt, "OPENED FROM DESKTOP");
    office_import_task(env, session, {doc.string()});
    EXPECT_EQ(count("POST", "/api/v1/vaulto/folders"), 0u);
    EXPECT_EQ(tarsel.office().imports().back().parent_id, upper);
  }
}

TEST_F(OfficeImport, AfterAConflictTheSecondListingTakesTheNameWhateverItsKind) {
  // The folder's real name does not match the import folder, so only the replaced listing can lead
  // to its id.
  const auto theirs = tarsel.vaulto().add_folder(std::nullopt, "Made meanwhile");
  // The listing shows the other task's folder under our name, as a kind
  // the first look passes over.
  const std::string listing =
      R"({"items":[{"kind":"file","name":"opened from DESKTOP","id":")" + theirs + R"("}]})";
  tarsel.server().route("GET", "/api/v1/vaulto/nodes",
                        [listing](const fake::Request&) { return fake::Response::json(200, listing); });
  // The first listing offers no folder, so the task tries to create one and gets the 409, which
  // says the name is already taken. It then lists again and accepts the entry by name alone, where
  // insisting on the kind would leave it without a folder.
  tarsel.server().fault("POST", "/api/v1/vaulto/folders", fake::Fault::with_status(409));
  office_import_task(env, session, {write_file("b.md", "# b").string()});
  EXPECT_EQ(count("GET", "/api/v1/vaulto/nodes"), 2u);
  ASSERT_EQ(tarsel.office().imports().size(), 1u);
  EXPECT_EQ(tarsel.office().imports()[0].parent_id, theirs);
  EXPECT_EQ(tarsel.office().imports()[0].content_type, "text/markdown");
}

TEST_F(OfficeImport, AFolderFailureDropsTheWholeBatchWithOneNotice) {
  tarsel.server().fault("POST", "/api/v1/vaulto/folders", fake::Fault::with_status(500, "boom"));
  office_import_task(env, session, {write_file("a.docx", "a").string(), write_file("b.docx", "b").string()});
  // The folder is settled once for the batch, before any upload, so two files give one failure
  // notice, and it carries the server's text instead of a file name.
  EXPECT_EQ(notices, (std::vector<Notice>{{kUploading, ""}, {kFailed, "http 500: boom"}}));
  EXPECT_EQ(count("POST", "/api/v1/office/import"), 0u);
  EXPECT_TRUE(routes.empty());
}

TEST_F(OfficeImport, SizeLimitComesBeforeTheTypeAndOneFailureSparesTheRest) {
  folder_id = tarsel.vaulto().add_folder(std::nullopt, "Docs");
  const auto exact = sparse_file("exact.docx", kMaxImportBytes);
  // The limit itself is allowed and one byte more is not; exact.docx and over.docx sit on either
  // side of it.
  const auto over = sparse_file("over.docx", kMaxImportBytes + 1);
  // big.pdf breaks both the size and the type rule and must get the size notice; small.pdf breaks
  // only the type rule.
  const auto big_pdf = sparse_file("big.pdf", 200'000'000);
  const auto pdf = write_file("small.pdf", "%PDF");
  const auto missing = dir.path() / "gone.docx";

  // The good file comes last, so it is imported only if each of the four failures before it lets
  // the loop go on.
  office_import_task(env, session, {over.string(), big_pdf.string(), pdf.string(), missing.string(), exact.string()});

  EXPECT_EQ(notices, (std::vector<Notice>{{kUploading, ""},
                                          {"The file is too large", "over.docx"},
                                          {"The file is too large", "big.pdf"},
                                          {"This file type is not supported", "small.pdf"},
                                          {kFailed, "gone.docx"}}));
  ASSERT_EQ(tarsel.office().imports().size(), 1u);
  const auto imp = tarsel.office().imports()[0];
  EXPECT_EQ(imp.name, "exact.docx");
  EXPECT_EQ(imp.content_length, std::to_string(kMaxImportBytes));
  EXPECT_EQ(imp.size, kMaxImportBytes);
  EXPECT_EQ(routes.size(), 1u);
  tarsel.server().clear_journal();  // 100 MiB of body
}

TEST_F(OfficeImport, AFileYieldingLessThanItsSizeIsNotSentShort) {
  // Kernel attribute files state 4096 bytes and give a handful: the import
  // must fail rather than let the server take a short document.
  const std::filesystem::path attribute = "/sys/devices/system/cpu/online";
  // file_size returns the stated size, not what a read yields. The content is a list of CPU ranges
  // such as "0-7", usually a few bytes, so a stated size above 64 is more than the file gives.
  if (!std::filesystem::is_regular_file(attribute) || std::filesystem::file_size(attribute) <= 64)
    GTEST_SKIP() << "no kernel attribute file that states more than it gives";
  folder_id = tarsel.vaulto().add_folder(std::nullopt, "Docs");
  const auto doc = dir.path() / "cpus.txt";
  // The link gives the attribute file a .txt name, a type the import accepts, so the failure must
  // come from the missing bytes and not from the type check.
  std::filesystem::create_symlink(attribute, doc);
  office_import_task(env, session, {doc.string()});
  EXPECT_EQ(notices, (std::vector<Notice>{{kUploading, ""}, {kFailed, "cpus.txt"}}));
  EXPECT_TRUE(tarsel.office().imports().empty());
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(links.get().empty());
}

TEST_F(OfficeImport, UnusableRepliesOpenNothingAndLinkNothing) {
  folder_id = tarsel.vaulto().add_folder(std::nullopt, "Docs");
  // In turn: no node id, an editor path with two leading slashes, no editor path, and no JSON at
  // all. A path such as //evil.example/x resolves to another host, so it must not pass as a route
  // of this server.
  const char* replies[] = {R"({"node":{},"editor_path":"/docs/x"})", R"({"node":{"id":"n1"},"editor_path":"//evil.example/x"})",
                           R"({"node":{"id":"n1"}})", "not json"};
  for (const char* reply : replies) {
    // Status 201 reports success, so the failure has to come from reading the reply's body.
    tarsel.server().route("POST", "/api/v1/office/import",
                          [reply](const fake::Request&) { return fake::Response::json(201, reply); });
    notices.clear();
    office_import_task(env, session, {write_file("r.xlsx", "x").string()});
    EXPECT_EQ(notices.size(), 2u) << reply;
    // The size is tested again because EXPECT_EQ does not stop the loop; a short list must not be
    // indexed past its end, and the remaining replies still get their turn.
    if (notices.size() == 2) {
      EXPECT_EQ(notices[1], (Notice{kFailed, "r.xlsx"})) << reply;
    }
  }
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(links.get().empty());
}

TEST_F(OfficeImport, AnImportFinishingForAnotherAccountOpensNoEditorThere) {
  folder_id = tarsel.vaulto().add_folder(std::nullopt, "Docs");
  const auto doc = write_file("a.odt", "a");
  // session remains the account that started the import while current becomes another one. The
  // second call covers the same situation with nobody signed in.
  current = net::new_tarsel_session(tarsel.base_url(), "tok-other-account-0123456789", session.client);
  office_import_task(env, session, {doc.string()});
  current.reset();
  office_import_task(env, session, {doc.string()});
  EXPECT_EQ(tarsel.office().imports().size(), 2u);
  EXPECT_TRUE(routes.empty());
  // The document is in Vaulto all the same: its link is kept.
  EXPECT_EQ(links.get().size(), 2u);
}

TEST_F(OfficeImport, QueueParksWhileSignedOutAndImportsWithASession) {
  current.reset();
  queue_office_files(env, {"/a.docx", "/b.docx"});
  queue_office_files(env, {"/a.docx"});
  queue_office_files(env, {});
  // Parking keeps the order and the duplicate /a.docx. The call with an empty list leaves no
  // trace: three calls give two notices.
  EXPECT_EQ(parked, (std::vector<std::string>{"/a.docx", "/b.docx", "/a.docx"}));
  EXPECT_EQ(notices, (std::vector<Notice>{{"Sign in first to open the file", ""}, {"Sign in first to open the file", ""}}));
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(tasks, 0);

  current = session;
  folder_id = tarsel.vaulto().add_folder(std::nullopt, "Docs");
  queue_office_files(env, {write_file("c.csv", "1,2").string()});
  EXPECT_EQ(tasks, 1);
  // This check needs the queued task to have finished by the time queue_office_files returns.
  ASSERT_EQ(tarsel.office().imports().size(), 1u);
  EXPECT_EQ(tarsel.office().imports()[0].content_type, "text/csv");

  // With opening disabled, a signed-in call starts no task and a signed-out one neither parks nor
  // notifies. Only notices was cleared, so tasks and parked must keep their earlier counts of 1
  // and 3.
  env.file_open_disabled = true;
  notices.clear();
  queue_office_files(env, {write_file("d.csv", "3").string()});
  current.reset();
  queue_office_files(env, {"/e.docx"});
  EXPECT_EQ(tasks, 1);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(parked.size(), 3u);
}

}  // namespace
}  // namespace zelvane::office::testing
