/*
 * Decides whether a host may be shown and remembers the answer for a short time. normalized_host
 * and decision_key form the key, verdict_from_decision reads an answer into a Verdict, and
 * DecisionCache keeps verdicts by key under its own lock. The remaining functions build and
 * recognise the local status page's address.
 */
#include "securebrowser/page_checks.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "windows/navigation.hpp"

namespace zelvane::securebrowser {

namespace {

struct Decision {
  std::string action;
  std::string reason;
};

inline auto json_fields(core::json::For<Decision>) {
  using namespace core::json;
  return std::tuple{required("action", &Decision::action), field("reason", &Decision::reason)};
}

}  // namespace

// Spellings of one host must share one key: "Example.COM." becomes "example.com". A host made only
// of brackets or dots, such as ".", ends up empty and counts as none.
std::optional<std::string> normalized_host(const core::Url& url) {
  if (!url.host) return std::nullopt;
  std::string_view h = *url.host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && (h.back() == ']' || h.back() == '.')) h.remove_suffix(1);
  std::string out(h);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalized_host(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed) return std::nullopt;
  return normalized_host(*parsed);
}

// The prefix keeps the two kinds of window apart, because a "gateway" answer allows one and blocks
// the other for the same host.
std::string decision_key(bool uses_gateway, std::string_view host) {
  return std::string(uses_gateway ? "g:" : "p:") + std::string(host);
}

std::string secure_browser_info_url(std::string_view state, std::string_view host, std::string_view reason) {
  return std::string(kInfoPage) + "?" +
         core::build_query({{"state", std::string(state)}, {"host", std::string(host)}, {"reason", std::string(reason)}});
}

bool is_secure_browser_info_page(std::string_view url) {
  auto parsed = core::parse_url(url);
  return parsed && windows::is_app_internal_url(*parsed) && parsed->path == "/sb.html";
}

// None means another page, an empty string means the status page without a state pair. The first
// pair wins if state is repeated.
std::optional<std::string> info_page_state(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed || !windows::is_app_internal_url(*parsed) || parsed->path != "/sb.html") return std::nullopt;
  for (auto& [k, v] : core::parse_form_urlencoded(parsed->query.value_or(""))) {
    if (k == "state") return v;
  }
  return std::string();
}

core::Result<Verdict> verdict_from_decision(std::string_view body, bool uses_gateway) {
  auto decision = core::json::read<Decision>(body);
  if (!decision) return std::unexpected(decision.error());
  if (decision->action == "allow") return Verdict{true, {}};
  if (decision->action == "gateway") {
    return uses_gateway ? Verdict{true, {}} : Verdict{false, "gateway_required"};
  }
  // Any action other than "allow" or "gateway" ends here and blocks, including an unknown one. A
  // blocked verdict always carries a reason, "policy" if none was given.
  std::string reason = core::utf8_prefix(decision->reason, kMaxReason);
  return Verdict{false, reason.empty() ? "policy" : reason};
}

bool DecisionCache::fresh(const CachedDecision& d, core::SteadyTime now) const {
  // The cast drops fractions: 59.9 s counts as 59 and is fresh, 60 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - d.stored_at).count() < 60;
}

// A stale entry is ignored but not removed, so size still counts it until store replaces or sweeps
// it.
std::optional<Verdict> DecisionCache::cached(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !fresh(it->second, clock_->steady_now())) return std::nullopt;
  if (it->second.blocked_reason) return Verdict{false, *it->second.blocked_reason};
  return Verdict{true, {}};
}

void DecisionCache::store(const std::string& key, const Verdict& verdict) {
  std::lock_guard lock(mu_);
  const auto now = clock_->steady_now();
  // At 1024 entries the stale ones go first; if all are fresh, the whole cache is emptied. The
  // insertion below therefore never takes it past the limit.
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [&](const auto& e) { return !fresh(e.second, now); });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  // The presence of blocked_reason marks a block, so even an empty reason stays blocked.
  entries_[key] = CachedDecision{verdict.allowed ? std::nullopt : std::optional<std::string>(verdict.reason), now};
}

void DecisionCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t DecisionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zelvane::securebrowser
