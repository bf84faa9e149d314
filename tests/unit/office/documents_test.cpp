// What the import sends for office documents, and which main-window
// addresses name a document.

#include <gtest/gtest.h>

#include <string>

#include "office/documents.hpp"
#include "office/import.hpp"
#include "office/local_copy.hpp"

namespace zelvane::office {
namespace {

TEST(OfficeDocuments, ContentTypeByExtensionWithOctetStreamForTheRest) {
  EXPECT_EQ(office_content_type("/a/B.DOCX"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(office_content_type("a.ods"), "application/vnd.oasis.opendocument.spreadsheet");
  EXPECT_EQ(office_content_type("a.md"), "text/markdown");
  for (const char* other : {"a.rtf", "a.doc", "a.tsv", "a.pptm", "a.xls"})
    EXPECT_EQ(office_content_type(other), "application/octet-stream") << other;
}

// A save dialog takes a separator in the proposed name as a path: the
// server's name is cleaned to a single file name, never refused.
TEST(OfficeDocuments, ProposedNameIsOneFileNameWhateverTheServerSends) {
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {
      {"Bütçe.xlsx", "Bütçe.xlsx"},
      {"../.config/autostart/x.desktop", ".._.config_autostart_x.desktop"},
      {"/etc/cron.d/job", "_etc_cron.d_job"},
      {"a\\b.docx", "a_b.docx"},
      {std::string("a\nb\x01\x7f\0c", 7), "a_b___c"},
      {"x\xC2\x85y\xC2\xA0z", "x_y\xC2\xA0z"},  // NEL is a control, NBSP is not
      {"", "dosya"},
      {".", "dosya"},
      {"..", "dosya"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"\xff.docx", "\xEF\xBF\xBD.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposed_file_name(c.from), c.to) << c.from;
}

TEST(OfficeDocuments, ImportQueryEncodesNameAndFolderAndFallsBackForBadNames) {
  EXPECT_EQ(import_request_path("/home/u/Rapor \xC3\x9Cnal.docx", "f-1"),
            "/api/v1/office/import?name=Rapor+%C3%9Cnal.docx&parent_id=f-1&source=desktop");
  EXPECT_EQ(import_request_path("/x/a&b=c?#.txt", "F"),
            "/api/v1/office/import?name=a%26b%3Dc%3F%23.txt&parent_id=F&source=desktop");
  EXPECT_EQ(import_request_path(std::string("/x/\xff.docx"), "f"),
            "/api/v1/office/import?name=dosya&parent_id=f&source=desktop");
  EXPECT_EQ(import_request_path("/x/", "f"), "/api/v1/office/import?name=dosya&parent_id=f&source=desktop");
}

TEST(OfficeDocuments, FolderNamesMatchIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(same_folder_name("OPENED FROM DESKTOP", "Opened from desktop"));
  EXPECT_FALSE(same_folder_name("Opened from desktop ", "Opened from desktop"));
  EXPECT_FALSE(same_folder_name("MASA\xC3\x9CST\xC3\x9C", "masa\xC3\xBCst\xC3\xBC"));  // Ü vs ü
}

TEST(OfficeDocuments, MainWindowAddressNamesADocumentOnlyInTheKnownShapes) {
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"https://t.example/sheets/" + uuid, uuid},
      {"https://t.example//docs//" + uuid + "/?q=1#f", uuid},
      {"https://t.example/office/anything/" + uuid, uuid},
      {"https://t.example/slides/" + uuid.substr(0, 32), std::nullopt},  // 32 characters
      {"https://t.example/docs/" + uuid + "/extra", std::nullopt},
      {"https://t.example/office/" + uuid, std::nullopt},
      {"https://t.example/Docs/" + uuid, std::nullopt},
      {"https://t.example/docs/" + uuid.substr(0, 35) + "g", std::nullopt},
      {"app://localhost/index.html", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(document_id_from_url(c.url), c.id) << c.url;
}

}  // namespace
}  // namespace zelvane::office
