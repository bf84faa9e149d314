// Which local files count as office documents.

#include <gtest/gtest.h>

#include <string>

#include "core/office_files.hpp"

namespace zelvane::core {
namespace {

TEST(OfficeFiles, ExtensionDecidesWhatIsADocument) {
  struct Case {
    std::string path;
    std::string extension;
    bool document;
  };
  const Case cases[] = {
      {"/home/u/REPORT.DOCX", "docx", true},
      {"notes.Md", "md", true},
      {"/x/a.b.xlsx", "xlsx", true},
      {"/x/.docx", "", false},            // a leading dot only: no extension
      {"/x/docx", "", false},
      {"/x/file.docx.bak", "bak", false},
      {"/x/file.pdf", "pdf", false},
      {"/x/dir.docx/..", "", false},       // ".." names no file
      {"/x/dir.docx/", "", false},         // ends at a folder
      {"/x/a.D\xC3\x96" "CX", "d\xC3\x96" "cx", false},  // only ASCII letters are lowered
      {std::string("/x/a.do\xff"), "", false},           // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(is_office_document(c.path), c.document) << c.path;
  }
}

}  // namespace
}  // namespace zelvane::core
