#pragma once
// The per-host verdicts of the Tarsel for secure-browser pages: the host and
// key a verdict is kept under, the short-lived cache, the reading of the
// Tarsel's answer, and the local status page's address.
//
// Threading: DecisionCache may be used from any thread (one lock, held for a
// map operation); the rest are pure functions.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace zelvane::securebrowser {

inline constexpr std::string_view kInfoPage = "app://localhost/sb.html";
inline constexpr std::size_t kMaxReason = 40;

// Host without brackets and trailing dots, in ASCII lower case; none for a
// URL without a host.
std::optional<std::string> normalized_host(const core::Url& url);
std::optional<std::string> normalized_host(std::string_view url);

// "g:<host>" for gateway windows, "p:<host>" for direct ones.
std::string decision_key(bool uses_gateway, std::string_view host);

// app://localhost/sb.html?state=..&host=..&reason=.. (all three, in order).
std::string secure_browser_info_url(std::string_view state, std::string_view host, std::string_view reason);
// An app-internal URL whose path is exactly "/sb.html".
bool is_secure_browser_info_page(std::string_view url);
// The value of the status page's `state` pair, when the URL is that page.
std::optional<std::string> info_page_state(std::string_view url);

struct Verdict {
  bool allowed = false;
  std::string reason;  // when blocked
};

// The Tarsel's answer {"action", "reason"} turned into a verdict for a window
// with or without a gateway; an error when the body is not a Decision.
core::Result<Verdict> verdict_from_decision(std::string_view body, bool uses_gateway);

struct CachedDecision {
  std::optional<std::string> blocked_reason;
  core::SteadyTime stored_at;
};

class DecisionCache {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  explicit DecisionCache(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}

  // None when absent or 60 seconds old or older.
  std::optional<Verdict> cached(const std::string& key) const;
  void store(const std::string& key, const Verdict& verdict);
  void clear();
  std::size_t size() const;

 private:
  bool fresh(const CachedDecision& d, core::SteadyTime now) const;
  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, CachedDecision> entries_;
};

}  // namespace zelvane::securebrowser
