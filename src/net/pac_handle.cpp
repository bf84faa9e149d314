#include "net/pac_handle.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/url.hpp"

namespace zelvane::net {

namespace {
constexpr auto kFresh = std::chrono::seconds(300);
constexpr std::size_t kMaxEntries = 512;
}  // namespace

bool PacChannel::send(PacRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(request));
  }
  cv_.notify_one();
  return true;
}

std::optional<PacRequest> PacChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  PacRequest r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void PacChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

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

PacHandle::PacHandle(std::shared_ptr<PacChannel> channel, Clock clock, std::chrono::milliseconds wait)
    : channel_(std::move(channel)), clock_(std::move(clock)), wait_(wait) {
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
    if (it != cache_.end() && clock_() - it->second.at < kFresh) return it->second.answer;
  }
  PacRequest request;
  auto answer = request.reply.get_future();
  request.url = query->url;
  request.host = query->host;
  const auto sent_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(send_mu_);
    if (!channel_ || !channel_->send(std::move(request))) return std::nullopt;
  }
  std::optional<std::optional<std::string>> got;
  if (answer.wait_until(sent_at + wait_) == std::future_status::ready) {
    try {
      got = answer.get();
    } catch (const std::future_error&) {
      // The worker dropped the request without answering.
    }
  }
  if (!got) {
    log::info(log::target::net, "PAC yanıt vermedi ({}); doğrudan bağlanılıyor", query->url);
    return std::nullopt;
  }
  std::lock_guard lock(cache_mu_);
  const auto now = clock_();
  if (cache_.size() >= kMaxEntries) {
    std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at >= kFresh; });
    if (cache_.size() >= kMaxEntries) cache_.clear();
  }
  cache_[query->url] = Entry{*got, now};
  return *got;
}

}  // namespace zelvane::net
