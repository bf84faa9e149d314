#pragma once
// The fake Tarsel's office import, beside the fake Vaulto: the listing of the
// top of the user's own Vaulto and the import endpoint that stores a
// document as a new node and names the editor route for it.
//
//   FakeTarsel tarsel;                       // installs these routes too
//   ... the client imports a document ...
//   auto imp = tarsel.office().wait_for_import(1);
//   EXPECT_EQ(imp->name, "Rapor.docx");
//
// Routes (401 to an unknown bearer token):
//   GET  /api/v1/vaulto/nodes      {"items":[{id,parent_id,kind,name}, ...]}: the live nodes at
//                                  the top of the user's own Vaulto, in id order
//   POST /api/v1/office/import?name&parent_id&source
//                                  the body becomes a file node in the folder parent_id (404 when
//                                  that is no live folder, 400 without a name) → 201
//                                  {"node":{"id","name"},"editor_path":"/docs/{id}"}
// Bodies of more than 1 MiB are kept as their size and digest only.
//
// Threading: any thread; handlers run on the server's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_tarsel/server.hpp"
#include "fake_tarsel/vaulto.hpp"

namespace zelvane::fake {

// One import as the fake received it.
struct OfficeImport {
  std::string query;         // raw, as sent
  std::string name;          // decoded query values
  std::string parent_id;
  std::string source;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;  // the header as sent
  std::uint64_t size = 0;                     // body bytes received
  std::string sha256;                         // of the body
  std::string node_id;                        // the node made for it
};

class FakeOffice {
 public:
  FakeOffice(Server& server, FakeVaulto& vaulto, FakeVaulto::Authorise authorise);
  ~FakeOffice();
  FakeOffice(const FakeOffice&) = delete;
  FakeOffice& operator=(const FakeOffice&) = delete;

  std::vector<OfficeImport> imports() const;
  // Waits until at least n imports were stored; the n-th, or nullopt.
  std::optional<OfficeImport> wait_for_import(std::size_t n,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Model;
  std::shared_ptr<Model> model_;
};

}  // namespace zelvane::fake
