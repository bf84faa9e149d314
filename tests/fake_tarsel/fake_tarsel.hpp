#pragma once
// The fake Tarsel: the test server of server.hpp plus a small in-memory model
// of the real server's accounts, with its routes already installed.
//
//   zelvane::fake::FakeTarsel tarsel;
//   tarsel.add_account({.id = "u-1", .display_name = "Ada", .org_name = "Acme"});
//   tarsel.add_token("tok-0123456789abcdefghij", "u-1");   // now a valid bearer token
//   settings.server = tarsel.base_url();
//   ...
//   auto req = tarsel.server().wait_for_request("GET", "/api/v1/me");
//
// Routes so far:
//   GET /api/v1/me   {"user":{"id","display_name"}} for a known bearer token, else 401
//   POST /api/v1/auth/logout  revokes the bearer token (204), 401 when unknown
//   GET /, /activity  a page standing in for the Tarsel web application
//   GET /app.js      its script: when the page runs inside the desktop shell
//                    (window.__SHELL__ exists) and a web account is signed in
//                    (sign_in_web), it hands that account's token over with
//                    core.invoke("link_session", {token, userId, orgName})
//   GET /api/v1/desktop/update/{target}/{arch}/{version}
//                    204 without a published release, else its manifest
//                    (publish_update); the query is in the journal
//   GET /downloads/{name}  the published package's bytes
//   GET /ws          WebSocket upgrade for a known bearer token, else 401
//   GET /api/v1/notify/events?after=N   the event feed, paged ({items, more, cursor})
//   GET /api/v1/notify/settings, /api/v1/chat/presence, /api/v1/chat/conversations
//                    the bodies set with set_body (defaults: {}, {"items":[]}, {"items":[]})
//   GET /api/v1/directory/users/{id}/photo   the photo set with set_photo, else 404
//   /api/v1/vaulto/...   the fake Vaulto (vaulto.hpp), reached through vaulto()
//   GET /api/v1/vaulto/nodes, POST /api/v1/office/import   the office import
//                    (office.hpp), reached through office()
// The REST routes above answer 401 to an unknown bearer token.
//   GET /demo.js, /demo/config, POST /demo/chat   the demo (enable_demo)
// Tests add or replace routes and faults through server(); a route added later
// wins over these defaults.

#include "fake_tarsel/office.hpp"
#include "fake_tarsel/server.hpp"
#include "fake_tarsel/update_signer.hpp"
#include "fake_tarsel/vaulto.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zelvane::fake {

struct Account {
  std::string id;
  std::string display_name;  // empty: answered as null
  std::string org_name;      // empty: the page hands null over
};

// A release the update endpoint announces. The package is signed at publish
// time with the server's update key unless a signature is given.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string package;                         // the package's bytes
  std::string platform = "linux-x86_64-bin";   // key under "platforms"
  std::optional<std::string> package_url;      // default: <base>/downloads/<file_name>
  std::string file_name = "zelvane-update.bin";
  std::optional<std::string> signed_version;   // default: version; "" leaves it out of the trusted comment
  bool prehashed = true;                       // "ED" signatures, else "Ed"
  std::optional<std::string> signature;        // used as is instead of signing
};

// The demo that scripts/run --demo shows (enable_demo).
struct DemoOptions {
  // The local folder the page offers to sync; empty: the page offers none.
  std::string sync_folder;
  // Told one line per thing the demo's own route did (the terminal of fake-tarsel).
  std::function<void(const std::string&)> say;
  // Every open events connection gets a ping frame this often: as the real
  // server's traffic does, it keeps the client's liveness check (100 s of
  // silence) from dropping the connection under a chat message.
  std::chrono::milliseconds ping_every = std::chrono::seconds(30);
};

class FakeTarsel {
 public:
  explicit FakeTarsel(Options options = {});
  ~FakeTarsel();
  FakeTarsel(const FakeTarsel&) = delete;
  FakeTarsel& operator=(const FakeTarsel&) = delete;

  Server& server() { return *server_; }
  std::string base_url() const { return server_->base_url(); }
  FakeVaulto& vaulto() { return *vaulto_; }
  FakeOffice& office() { return *office_; }

  // Adds the account, or replaces the one with the same id.
  void add_account(Account account);
  // Makes token a valid bearer token of the account user_id (which must have
  // been added; an unknown id makes the token answer 401).
  void add_token(std::string token, std::string user_id);
  void revoke_token(std::string_view token);
  std::optional<Account> account_for_token(std::string_view token) const;

  // The web application at "/" is signed in with this token (it hands it to
  // the desktop); sign_out_web leaves the page signed out.
  void sign_in_web(std::string token);
  void sign_out_web();

  // Update releases: the key that signs them (its public half goes to the
  // program in place of the built-in one), the announced release, or none.
  const UpdateSigner& update_signer() const;
  void publish_update(UpdateRelease release);
  void withdraw_update();
  // The event feed. add_event appends {"type","payload","cursor"} to the
  // feed (cursors 1, 2, ...) and returns its cursor; push_event also sends
  // it to every open WebSocket.
  std::int64_t add_event(std::string type, nlohmann::json payload);
  std::int64_t push_event(std::string type, nlohmann::json payload);
  void set_page_size(std::size_t n);      // default 50
  void set_always_more(bool always);      // every page says more: true
  // The body of one of the REST routes above (by its path).
  void set_body(std::string path, std::string body);
  void set_photo(std::string user_id, std::string content_type, std::string bytes);

  // "/" and "/activity" serve the demo page instead: it says what it is and
  // offers buttons that drive the desktop through its page commands (a test
  // notification, sync of the demo folder with a Vaulto folder "Demo" made
  // here, on which the user is an "editor", what get_about reports) and a chat message from another user,
  // which the page asks of POST /demo/chat: that pushes a chat.message event
  // and answers {"connections": open WebSockets}.
  void enable_demo(DemoOptions options);

 private:
  struct Model;
  std::shared_ptr<Model> model_;  // shared with the route handlers
  std::unique_ptr<Server> server_;
  std::unique_ptr<FakeVaulto> vaulto_;
  std::unique_ptr<FakeOffice> office_;
  std::jthread demo_pinger_;
};

}  // namespace zelvane::fake
