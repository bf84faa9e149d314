/*
 * Answers HTTP requests from one in-memory model that tests change through the setters. The
 * constructor installs the routes, and their handlers share the model by shared_ptr; handlers and
 * setters take the same mutex, so a change shows in the next request. A bearer token counts only
 * while it maps to a user id that has an account. Published releases are signed and turned into a
 * manifest up front, so the update route merely returns stored text. The Vaulto and office fakes
 * add their own routes to the same server and borrow this model's token check.
 */
#include "fake_tarsel/fake_tarsel.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace zelvane::fake {

// State shared by handlers and setters. The two lookups below don't lock: the caller must already
// hold mu, which isn't recursive, so locking inside them would deadlock. The signer is used
// without the lock, as nothing here replaces it.
struct FakeTarsel::Model {
  mutable std::mutex mu;
  std::vector<Account> accounts;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> tokens;  // token -> user id
  std::optional<std::string> web_token;
  UpdateSigner signer;
  std::optional<UpdateRelease> release;
  std::string release_manifest;
  // Only ever appended to, so it stays sorted by cursor; the feed route's paging relies on that.
  std::vector<nlohmann::json> events;
  std::size_t page_size = 50;
  bool always_more = false;
  std::map<std::string, std::string> bodies{{"/api/v1/notify/settings", "{}"},
                                            {"/api/v1/chat/presence", R"({"items":[]})"},
                                            {"/api/v1/chat/conversations", R"({"items":[]})"}};
  std::map<std::string, std::pair<std::string, std::string>> photos;  // id -> type, bytes

  bool known(const Request& req) const {
    const auto token = req.bearer_token();
    return token && account_for(*token).has_value();
  }

  // Resolves in two steps, token to user id and then id to account. A token whose user id has no
  // account gives nullopt, just like an unknown token.
  std::optional<Account> account_for(std::string_view token) const {
    const auto t = tokens.find(token);
    if (t == tokens.end()) return std::nullopt;
    for (const auto& a : accounts)
      if (a.id == t->second) return a;
    return std::nullopt;
  }
};

namespace {

const char* const kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarsel</title>
</head>
<body>
<h1>Tarsel</h1>
<p id="status">Loading</p>
<script src="/app.js"></script>
</body>
</html>
)";

// The session stays null unless both the token and its account exist, and the script then shows
// "Signed out". The dump escapes everything outside ASCII and replaces invalid UTF-8, where the
// default handler would throw.
std::string app_script(const std::optional<Account>& account, const std::optional<std::string>& token) {
  nlohmann::json session = nullptr;
  if (account && token) {
    session = {{"token", *token},
               {"userId", account->id},
               {"orgName", account->org_name.empty() ? nlohmann::json(nullptr) : nlohmann::json(account->org_name)}};
  }
  return "(function () {\n"
         "  \"use strict\";\n"
         "  var session = " +
         session.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         ";\n"
         "  var status = document.getElementById(\"status\");\n"
         "  function show(text) { if (status) status.textContent = text; }\n"
         "  if (!session) { show(\"Signed out\"); return; }\n"
         "  if (!window.__SHELL__) { show(\"Signed in\"); return; }\n"
         "  window.__SHELL__.core.invoke(\"link_session\", session).then(\n"
         "    function () { show(\"Linked\"); },\n"
         "    function (err) { show(\"Link failed: \" + err); });\n"
         "})();\n";
}

}  // namespace

FakeTarsel::FakeTarsel(Options options)
    : model_(std::make_shared<Model>()), server_(std::make_unique<Server>(options)) {
  // Handlers capture this copy rather than this, so the model lives as long as any handler does.
  auto model = model_;
  server_->route("GET", "/api/v1/me", [model](const Request& req) {
    const auto token = req.bearer_token();
    std::optional<Account> account;
    // The account is copied out under the lock, and the JSON is built after the lock is released.
    if (token) {
      std::lock_guard lock(model->mu);
      account = model->account_for(*token);
    }
    if (!account) return Response::json(401, R"({"error":"unauthorized"})");
    nlohmann::json user = {{"id", account->id},
                           {"display_name", account->display_name.empty() ? nlohmann::json(nullptr)
                                                                          : nlohmann::json(account->display_name)}};
    return Response::json(200, nlohmann::json{{"user", user}}.dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace));
  });
  server_->route("POST", "/api/v1/auth/logout", [model](const Request& req) {
    const auto token = req.bearer_token();
    std::lock_guard lock(model->mu);
    if (!token || !model->account_for(*token)) return Response::json(401, R"({"error":"unauthorized"})");
    // The check above proves the token is in the map, so find can't return end(), which erase must
    // not be given.
    model->tokens.erase(model->tokens.find(*token));
    return Response::empty(204);
  });
  // The target, arch and version in the path don't affect the answer: each caller gets the same
  // manifest.
  server_->route("GET", "/api/v1/desktop/update/{target}/{arch}/{version}", [model](const Request&) {
    std::lock_guard lock(model->mu);
    if (!model->release) return Response::empty(204);
    return Response::json(200, model->release_manifest);
  });
  server_->route("GET", "/downloads/{name}", [model](const Request& req) {
    std::lock_guard lock(model->mu);
    if (!model->release || model->release->file_name != req.params.at("name"))
      return Response::text(404, "not found");
    Response r{200, {{"Content-Type", "application/octet-stream"}}, model->release->package};
    return r;
  });
  server_->route("GET", "/", [](const Request&) { return with_no_store(Response::html(kPage)); });
  // Where the desktop's start page sends the main window.
  server_->route("GET", "/activity", [](const Request&) { return with_no_store(Response::html(kPage)); });
  server_->route("GET", "/app.js", [model](const Request&) {
    std::optional<Account> account;
    std::optional<std::string> token;
    {
      // Token and account are read under one lock so they match. A revoked web token finds no
      // account, and the page then counts as signed out.
      std::lock_guard lock(model->mu);
      token = model->web_token;
      if (token) account = model->account_for(*token);
    }
    Response r{200, {{"Content-Type", "text/javascript; charset=utf-8"}}, app_script(account, token)};
    return with_no_store(std::move(r));
  });
  server_->route("GET", "/ws", [model](const Request& req) {
    std::lock_guard lock(model->mu);
    if (!model->known(req)) return Response::json(401, R"({"error":"unauthorized"})");
    return Response::empty(101);
  });
  server_->route("GET", "/api/v1/notify/events", [model](const Request& req) {
    std::lock_guard lock(model->mu);
    if (!model->known(req)) return Response::json(401, R"({"error":"unauthorized"})");
    std::int64_t after = 0;
    // stoll throws on text that doesn't start with a number and on values out of range; both
    // become 400. Without the parameter the feed starts at 0, before the first cursor, 1.
    try {
      after = std::stoll(req.query_param("after").value_or("0"));
    } catch (...) {
      return Response::json(400, R"({"error":"bad cursor"})");
    }
    nlohmann::json items = nlohmann::json::array();
    // Starts at the caller's own position, so a page without items returns the cursor it was
    // given. With five events, page size 2 and after=1, the page holds 2 and 3, event 4 sets more,
    // and cursor is 3; after=3 then returns 4 and 5 with more false.
    std::int64_t cursor = after;
    bool more = false;
    for (const auto& e : model->events) {
      if (e["cursor"].get<std::int64_t>() <= after) continue;
      // Checked before adding, so more means a further event really exists; a last page that is
      // exactly full reports false.
      if (items.size() >= model->page_size) {
        more = true;
        break;
      }
      items.push_back(e);
      cursor = e["cursor"].get<std::int64_t>();
    }
    if (model->always_more) more = true;
    return Response::json(200, nlohmann::json{{"items", items}, {"more", more}, {"cursor", cursor}}.dump());
  });
  for (const char* path : {"/api/v1/notify/settings", "/api/v1/chat/presence", "/api/v1/chat/conversations"}) {
    // Each handler owns its path as a string and looks the body up per request, so set_body works
    // after the routes are installed. A body stored under any other path isn't served by these
    // handlers.
    server_->route("GET", path, [model, p = std::string(path)](const Request& req) {
      std::lock_guard lock(model->mu);
      if (!model->known(req)) return Response::json(401, R"({"error":"unauthorized"})");
      return Response::json(200, model->bodies[p]);
    });
  }
  server_->route("GET", "/api/v1/directory/users/{id}/photo", [model](const Request& req) {
    std::lock_guard lock(model->mu);
    if (!model->known(req)) return Response::json(401, R"({"error":"unauthorized"})");
    const auto it = model->photos.find(req.params.at("id"));
    if (it == model->photos.end()) return Response::json(404, R"({"error":"no photo"})");
    return Response{200, {{"Content-Type", it->second.first}}, it->second.second};
  });
  // Unlike Model::known this takes the lock itself, so it must not be called with mu held.
  auto known = [model](const Request& req) {
    std::lock_guard lock(model->mu);
    return model->known(req);
  };
  // The office fake keeps a pointer to the Vaulto fake, so this one has to be built first.
  vaulto_ = std::make_unique<FakeVaulto>(*server_, known);
  office_ = std::make_unique<FakeOffice>(*server_, *vaulto_, known);
}

// Numbering and appending share one lock, so concurrent calls get distinct cursors without gaps:
// the first event gets 1, the next 2.
std::int64_t FakeTarsel::add_event(std::string type, nlohmann::json payload) {
  std::lock_guard lock(model_->mu);
  const auto cursor = static_cast<std::int64_t>(model_->events.size()) + 1;
  model_->events.push_back({{"type", std::move(type)}, {"payload", std::move(payload)}, {"cursor", cursor}});
  return cursor;
}

// Stores the event before broadcasting, so a client that receives the frame can already find the
// same cursor in the feed. The lock is released by then.
std::int64_t FakeTarsel::push_event(std::string type, nlohmann::json payload) {
  const auto cursor = add_event(type, payload);
  nlohmann::json live = {{"type", std::move(type)}, {"payload", std::move(payload)}, {"cursor", cursor}};
  server_->ws_broadcast(live.dump());
  return cursor;
}

void FakeTarsel::set_page_size(std::size_t n) {
  std::lock_guard lock(model_->mu);
  model_->page_size = n;
}

void FakeTarsel::set_always_more(bool always) {
  std::lock_guard lock(model_->mu);
  model_->always_more = always;
}

void FakeTarsel::set_body(std::string path, std::string body) {
  std::lock_guard lock(model_->mu);
  model_->bodies[std::move(path)] = std::move(body);
}

void FakeTarsel::set_photo(std::string user_id, std::string content_type, std::string bytes) {
  std::lock_guard lock(model_->mu);
  model_->photos[std::move(user_id)] = {std::move(content_type), std::move(bytes)};
}

FakeTarsel::~FakeTarsel() {
  // The pinger reaches the server; the server thread stops before the
  // model it serves from goes away.
  demo_pinger_ = {};
  // Left to member order, office_ and vaulto_ would be destroyed before server_, while office
  // handlers still point at the Vaulto fake.
  server_.reset();
}

// Tokens refer to accounts by id, so they stay valid when an account is replaced.
void FakeTarsel::add_account(Account account) {
  std::lock_guard lock(model_->mu);
  for (auto& a : model_->accounts) {
    if (a.id == account.id) {
      a = std::move(account);
      return;
    }
  }
  model_->accounts.push_back(std::move(account));
}

// Adding an existing token again moves it to the new user id.
void FakeTarsel::add_token(std::string token, std::string user_id) {
  std::lock_guard lock(model_->mu);
  model_->tokens[std::move(token)] = std::move(user_id);
}

void FakeTarsel::revoke_token(std::string_view token) {
  std::lock_guard lock(model_->mu);
  if (const auto it = model_->tokens.find(token); it != model_->tokens.end()) model_->tokens.erase(it);
}

std::optional<Account> FakeTarsel::account_for_token(std::string_view token) const {
  std::lock_guard lock(model_->mu);
  return model_->account_for(token);
}

void FakeTarsel::sign_in_web(std::string token) {
  std::lock_guard lock(model_->mu);
  model_->web_token = std::move(token);
}

void FakeTarsel::sign_out_web() {
  std::lock_guard lock(model_->mu);
  model_->web_token.reset();
}

const UpdateSigner& FakeTarsel::update_signer() const { return model_->signer; }

// Builds the URL, signature and manifest without the lock, then stores manifest and release
// together, so no request sees one without the other. A new release replaces the previous one.
void FakeTarsel::publish_update(UpdateRelease release) {
  const std::string url = release.package_url.value_or(base_url() + "/downloads/" + release.file_name);
  std::string signature;
  if (release.signature) {
    signature = *release.signature;
  } else {
    // Only the signed comment uses signed_version; the manifest still announces version, so a test
    // can make the two disagree.
    const std::string version = release.signed_version.value_or(release.version);
    std::string comment = "timestamp:1767322800\tfile:" + release.file_name;
    if (!version.empty()) comment += "\tversion:" + version;
    signature = model_->signer.sign(release.package, comment, release.prehashed);
  }
  nlohmann::ordered_json manifest;
  manifest["version"] = release.version;
  manifest["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nlohmann::ordered_json(nullptr);
  // The same instant as the timestamp in the signed comment above.
  manifest["pub_date"] = "2026-01-02T03:00:00Z";
  manifest["platforms"][release.platform] = {{"url", url}, {"signature", signature}};
  std::lock_guard lock(model_->mu);
  model_->release_manifest = manifest.dump();
  // Moved last, because the steps above still read release.
  model_->release = std::move(release);
}

// The old manifest text stays behind but isn't served, since the route checks release first.
void FakeTarsel::withdraw_update() {
  std::lock_guard lock(model_->mu);
  model_->release.reset();
}

}  // namespace zelvane::fake
