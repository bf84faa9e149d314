/*
 * Serves a listing of top-level Vaulto nodes and an import route that turns a request body into a
 * Vaulto file. Nodes live in the Vaulto fake; this one keeps only a record of each successful
 * import, which tests read or wait for. The Vaulto fake must outlive the handlers, which reach it
 * through a plain pointer.
 */
#include "fake_tarsel/office.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace zelvane::fake {

namespace {

using nlohmann::json;

// Larger bodies are recorded by size and hash, but their Vaulto file is created empty: 1048576
// bytes are kept, 1048577 are not.
constexpr std::size_t kKeptBody = 1024 * 1024;

Response problem(int status, const std::string& code) {
  return Response::json(status, json{{"error", code}}.dump());
}

}  // namespace

// mu guards imports alone; the pointer and the callback are set before the routes exist and don't
// change afterwards.
struct FakeOffice::Model {
  mutable std::mutex mu;
  mutable std::condition_variable grew;
  std::vector<OfficeImport> imports;
  FakeVaulto* vaulto = nullptr;
  FakeVaulto::Authorise authorise;
};

FakeOffice::FakeOffice(Server& server, FakeVaulto& vaulto, FakeVaulto::Authorise authorise)
    : model_(std::make_shared<Model>()) {
  model_->vaulto = &vaulto;
  model_->authorise = std::move(authorise);
  auto model = model_;

  server.route("GET", "/api/v1/vaulto/nodes", [model](const Request& req) {
    // An empty authorise callback lets each request through.
    if (model->authorise && !model->authorise(req)) return problem(401, "unauthorized");
    json items = json::array();
    for (const auto& n : model->vaulto->nodes()) {
      // Leaves out nested nodes, nodes with a non-empty vaulto field and trashed ones.
      if (n.parent_id || !n.vaulto.empty() || n.trashed_at) continue;
      items.push_back(json{{"id", n.id}, {"parent_id", nullptr}, {"kind", n.kind}, {"name", n.name}});
    }
    return Response::json(200, json{{"items", items}}.dump());
  });

  server.route("POST", "/api/v1/office/import", [model](const Request& req) {
    if (model->authorise && !model->authorise(req)) return problem(401, "unauthorized");
    OfficeImport imp;
    imp.query = req.query;
    imp.name = req.query_param("name").value_or("");
    imp.parent_id = req.query_param("parent_id").value_or("");
    imp.source = req.query_param("source").value_or("");
    imp.content_type = req.header("Content-Type");
    imp.content_length = req.header("Content-Length");
    imp.size = req.body.size();
    imp.sha256 = FakeVaulto::sha256_hex(req.body);
    if (imp.name.empty()) return problem(400, "bad-request");
    const auto parent = model->vaulto->node(imp.parent_id);
    if (!parent || parent->kind != "folder" || parent->trashed_at) return problem(404, "not-found");
    imp.node_id = model->vaulto->add_file(imp.parent_id, imp.name,
                                          req.body.size() <= kKeptBody ? req.body : std::string(), parent->vaulto);
    const json reply{{"node", {{"id", imp.node_id}, {"name", imp.name}}}, {"editor_path", "/docs/" + imp.node_id}};
    {
      // Recorded before the reply is returned, so a client that has its 201 can count on the
      // import being listed. Rejected requests leave no record.
      std::lock_guard lock(model->mu);
      model->imports.push_back(imp);
    }
    model->grew.notify_all();
    return Response::json(201, reply.dump());
  });
}

FakeOffice::~FakeOffice() = default;

std::vector<OfficeImport> FakeOffice::imports() const {
  std::lock_guard lock(model_->mu);
  return model_->imports;
}

// n counts from 1 and includes imports that arrived before the call, so n = 2 returns the second
// import at once if it is already there. A timeout gives nullopt.
std::optional<OfficeImport> FakeOffice::wait_for_import(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(model_->mu);
  if (!model_->grew.wait_for(lock, limit, [&] { return model_->imports.size() >= n; })) return std::nullopt;
  return model_->imports[n - 1];
}

}  // namespace zelvane::fake
