#pragma once
// What every sync bench needs to run the real round against the fake Tarsel
// in its own process: a session with the bench's token and one round of a
// pair. Header-only and kept to the round's public interface, so that a
// bench built against an older commit of the engine (moves_baseline.cmake)
// still compiles with it.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "net/tarsel.hpp"
#include "sync/engine/round.hpp"

namespace zelvane::bench {

inline constexpr const char* kToken = "tok-bench-0123456789abcdef";

inline net::TarselSession session_for(const std::string& url) {
  net::ClientSettings settings;
  settings.user_agent = "zt-bench";
  settings.proxy = std::string();
  auto client = net::make_http_client(std::move(settings));
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().c_str());
    std::exit(2);
  }
  return net::new_tarsel_session(url, kToken, *client);
}

inline std::expected<sync::RoundStats, sync::SyncError> one_round(sync::PairState& state,
                                                                  const sync::PairConfig& config,
                                                                  const net::TarselSession& session,
                                                                  std::shared_ptr<sync::LocalScan> scan = nullptr) {
  sync::RoundContext ctx{state, "bench", session, config, nullptr, nullptr, sync::DeleteDecision::None, core::Lang::En};
  ctx.local_scan = std::move(scan);
  return sync::run_round(ctx);
}

}  // namespace zelvane::bench
