// Memory of what each secure-browser check does besides WebKit: a Tarsel
// client built for it (beside one client for all) and the token read from the
// keyring. Its own main prints the process's RSS every 500 checks; run the
// keyring case inside scripts/test-env.
//   zt_check_client_bench per-check|shared|token [checks]

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "fake_tarsel/server.hpp"
#include "net/http_client.hpp"
#include "net/net_config.hpp"
#include "net/token_store.hpp"

#include "../proc_status.hpp"

namespace {

long rss_kib() { return zelvane::bench::proc_status_kib("VmRSS"); }

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvane;
  const std::string mode = argc > 1 ? argv[1] : "per-check";
  const int n = argc > 2 ? std::stoi(argv[2]) : 4000;
  if (mode == "token") {
    const auto dir = std::filesystem::temp_directory_path() / "zt-token-bench";
    std::filesystem::create_directories(dir);
    net::KeyringTokenStore tokens(dir);
    (void)tokens.set_token("https://tarsel.test", "token");
    for (int i = 1; i <= n; ++i) {
      (void)tokens.get_token("https://tarsel.test");
      if (i % 500 == 0) std::printf("token %d reads: RSS %ld KiB\n", i, rss_kib());
    }
    return 0;
  }
  const bool shared = mode == "shared";
  fake::Server server;
  server.route("POST", "/api/v1/secure-browser/check",
               [](const fake::Request&) { return fake::Response::json(200, R"({"action":"deny"})"); });
  net::NetConfig cfg;
  cfg.user_agent = "bench";
  net::HttpClientPtr one;
  if (shared) one = *net::build_tarsel_client(cfg, false);
  for (int i = 1; i <= n; ++i) {
    auto client = shared ? one : *net::build_tarsel_client(cfg, false);
    net::HttpRequest r;
    r.method = "POST";
    r.url = server.base_url() + "/api/v1/secure-browser/check";
    r.body = "{}";
    std::promise<void> done;
    auto answered = done.get_future();
    // As a check does: the client lives on in its own callback.
    client->send(std::move(r), [&done, client](net::HttpResult) { done.set_value(); });
    answered.wait();
    if (i % 500 == 0) std::printf("%s %d checks: RSS %ld KiB\n", mode.c_str(), i, rss_kib());
  }
}
