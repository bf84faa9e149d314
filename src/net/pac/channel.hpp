#pragma once
// The channels between the askers of proxy questions (pac_resolve on any
// thread) and the PAC worker: an unbounded multi-producer queue of
// PacRequest, and a one-answer reply channel per request.
//
// Threading: every member is safe to call from any thread. Dropping the last
// PacSender closes the queue; dropping a PacReplySender without sending tells
// the waiting asker that no answer will come.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelvane::net::pac {

using PacAnswer = std::optional<std::string>;  // none: connect directly

namespace detail {
struct ReplyState;
struct QueueState;
}  // namespace detail

class PacReplySender {
 public:
  PacReplySender() = default;
  explicit PacReplySender(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
  PacReplySender(PacReplySender&&) noexcept = default;
  PacReplySender& operator=(PacReplySender&&) noexcept;
  PacReplySender(const PacReplySender&) = delete;
  PacReplySender& operator=(const PacReplySender&) = delete;
  ~PacReplySender();
  // False when the asker has stopped waiting (or an answer was sent already).
  bool send(PacAnswer answer);

 private:
  void drop() noexcept;
  std::shared_ptr<detail::ReplyState> s_;
};

class PacReplyReceiver {
 public:
  enum class Outcome { Answered, Dropped, TimedOut };
  PacReplyReceiver() = default;
  explicit PacReplyReceiver(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
  PacReplyReceiver(PacReplyReceiver&&) noexcept = default;
  PacReplyReceiver& operator=(PacReplyReceiver&&) noexcept;
  PacReplyReceiver(const PacReplyReceiver&) = delete;
  PacReplyReceiver& operator=(const PacReplyReceiver&) = delete;
  ~PacReplyReceiver();
  // Waits until the answer comes, the sender is dropped, or the deadline.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline, PacAnswer& answer);

 private:
  void drop() noexcept;
  std::shared_ptr<detail::ReplyState> s_;
};

std::pair<PacReplySender, PacReplyReceiver> make_pac_reply();

// One proxy question. `url` is "{scheme}://{host}{:port}/" (host bracketed
// when it holds ":"); `host` is the bare lower-case host.
struct PacRequest {
  PacReplySender reply;
  std::string url;
  std::string host;
};

class PacSender {
 public:
  PacSender() = default;
  explicit PacSender(std::shared_ptr<detail::QueueState> s);
  PacSender(const PacSender& other);
  PacSender& operator=(const PacSender& other);
  PacSender(PacSender&& other) noexcept = default;
  PacSender& operator=(PacSender&& other) noexcept;
  ~PacSender();
  // False (and the request dropped) when the worker is gone.
  bool send(PacRequest request);

 private:
  void drop() noexcept;
  std::shared_ptr<detail::QueueState> s_;
};

class PacReceiver {
 public:
  enum class Status { Received, TimedOut, Closed };
  PacReceiver() = default;
  explicit PacReceiver(std::shared_ptr<detail::QueueState> s) : s_(std::move(s)) {}
  PacReceiver(PacReceiver&&) noexcept = default;
  PacReceiver& operator=(PacReceiver&&) noexcept;
  PacReceiver(const PacReceiver&) = delete;
  PacReceiver& operator=(const PacReceiver&) = delete;
  ~PacReceiver();
  // Takes the oldest request, waiting at most `limit`. Requests still queued
  // are delivered before Closed is reported.
  Status receive_for(std::chrono::nanoseconds limit, PacRequest& out);
  Status try_receive(PacRequest& out) { return receive_for(std::chrono::nanoseconds(0), out); }

 private:
  void drop() noexcept;
  std::shared_ptr<detail::QueueState> s_;
};

std::pair<PacSender, PacReceiver> make_pac_channel();

}  // namespace zelvane::net::pac
