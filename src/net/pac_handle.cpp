/*
 * Tells which proxy a URL needs by asking the worker over a channel, with a short-lived cache in
 * front. The cache and the sender have separate mutexes, and neither is held while waiting for a
 * reply, so a slow script does not block cache hits. No reply in time means a direct connection.
 */
#include "net/pac_handle.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/url.hpp"

namespace zelvane::net {

namespace {
constexpr auto kFresh = std::chrono::seconds(300);
constexpr std::size_t kMaxEntries = 512;
}  // namespace

// Path and query are dropped, so the URLs of one origin share a cache entry. Brackets are stripped
// for the host and put back in the URL: "[::1]" with port 81 gives host "::1" and "[::1]:81".
std::optional<PacQuery> pac_query_for(std::string_view absolute_url) {
  auto url = core::parse_url(absolute_url);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  std::string host = *url->host;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string port = url->port ? fmt::format(":{}", *url->port) : std::string();
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return PacQuery{fmt::format("{}://{}{}/", url->scheme, shown, port), host};
}

PacHandle::PacHandle(PacSender sender, Clock clock, std::chrono::milliseconds wait)
    : sender_(std::move(sender)), clock_(std::move(clock)), wait_(wait) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t PacHandle::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

std::optional<std::string> PacHandle::resolve(std::string_view absolute_url) {
  auto query = pac_query_for(absolute_url);
  if (!query) return std::nullopt;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(query->url);
    // An entry aged 299 s is used, one of 300 s is not. A stored "direct" is a hit too.
    if (it != cache_.end() && clock_() - it->second.at < kFresh) return it->second.answer;
  }
  auto [reply, answer] = pac::make_pac_reply();
  PacRequest request{std::move(reply), query->url, query->host};
  // Taken before the send lock, so time spent queueing for it counts against wait_.
  const auto sent_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(send_mu_);
    if (!sender_.send(std::move(request))) return std::nullopt;  // the worker is gone
  }
  pac::PacAnswer got;
  if (answer.wait_until(sent_at + wait_, got) != pac::PacReplyReceiver::Outcome::Answered) {
    log::info(log::target::net, "PAC yanıt vermedi ({}); doğrudan bağlanılıyor", query->url);
    return std::nullopt;
  }
  std::lock_guard lock(cache_mu_);
  const auto now = clock_();
  // Expired entries go first; if 512 fresh ones remain, the whole map is emptied to keep its size
  // bounded.
  if (cache_.size() >= kMaxEntries) {
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at >= kFresh; });
    if (cache_.size() >= kMaxEntries) cache_.clear();
  }
  cache_[query->url] = Entry{got, now};
  return got;
}

}  // namespace zelvane::net
