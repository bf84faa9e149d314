/*
 * Carries PAC questions and answers between threads over shared states, each guarded by its own
 * mutex and condition variable. Both ends hold the state by shared_ptr, and an end that leaves
 * marks this under the lock, so the other side learns of it instead of waiting on. A question
 * travels with its reply sender inside, so destroying a request anywhere along the way also
 * releases its asker.
 */
#include "net/pac/channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace zelvane::net::pac {
namespace detail {

struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PacAnswer> answer;
  // Also set after a successful send(), which ends in drop(), so a reader must look at answer
  // before this flag.
  bool sender_gone = false;
  bool receiver_gone = false;
};

struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PacRequest> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace detail

// Reply channel.

PacReplySender& PacReplySender::operator=(PacReplySender&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}
PacReplySender::~PacReplySender() { drop(); }

void PacReplySender::drop() noexcept {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
  }
  // s_ still owns the state here, so notifying after the unlock is fine; the reset must come last.
  s_->cv.notify_all();
  s_.reset();
}

bool PacReplySender::send(PacAnswer answer) {
  if (!s_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_gone && !s_->answer) {
      s_->answer = std::move(answer);
      delivered = true;
    }
  }
  drop();
  return delivered;
}

PacReplyReceiver& PacReplyReceiver::operator=(PacReplyReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}
PacReplyReceiver::~PacReplyReceiver() { drop(); }

void PacReplyReceiver::drop() noexcept {
  // Held until the lock is let go: when the sender has gone already this is
  // the last owner, and the mutex must outlive its own unlock.
  const auto s = std::move(s_);
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->receiver_gone = true;
}

PacReplyReceiver::Outcome PacReplyReceiver::wait_until(std::chrono::steady_clock::time_point deadline,
                                                       PacAnswer& answer) {
  if (!s_) return Outcome::Dropped;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, deadline, [&] { return s_->answer.has_value() || s_->sender_gone; });
  // The answer is tested first, even after the deadline: one that arrived just as time ran out
  // still counts as Answered.
  if (s_->answer) {
    answer = *s_->answer;
    return Outcome::Answered;
  }
  return s_->sender_gone ? Outcome::Dropped : Outcome::TimedOut;
}

std::pair<PacReplySender, PacReplyReceiver> make_pac_reply() {
  auto s = std::make_shared<detail::ReplyState>();
  return {PacReplySender(s), PacReplyReceiver(s)};
}

// Request queue.

PacSender::PacSender(std::shared_ptr<detail::QueueState> s) : s_(std::move(s)) {
  // Each live sender with a state counts once; a moved-from one has a null s_ and its drop() does
  // nothing.
  if (s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
}

PacSender::PacSender(const PacSender& other) : PacSender(other.s_) {}

PacSender& PacSender::operator=(const PacSender& other) {
  // The temporary raises the count before the old state is dropped, so assigning between two
  // senders of one queue never brings it to zero and closes the queue.
  if (this != &other) *this = PacSender(other);
  return *this;
}

PacSender& PacSender::operator=(PacSender&& other) noexcept {
  if (this != &other) {
    drop();
    s_ = std::move(other.s_);
  }
  return *this;
}

PacSender::~PacSender() { drop(); }

void PacSender::drop() noexcept {
  if (!s_) return;
  bool last = false;
  {
    std::lock_guard lock(s_->mu);
    last = --s_->senders == 0;
  }
  if (last) s_->cv.notify_all();
  s_.reset();
}

bool PacSender::send(PacRequest request) {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    // The refused request is destroyed with the parameter, and its reply sender then reports
    // Dropped to the asker.
    if (s_->receiver_gone) return false;
    s_->queue.push_back(std::move(request));
  }
  s_->cv.notify_one();
  return true;
}

PacReceiver& PacReceiver::operator=(PacReceiver&& o) noexcept {
  if (this != &o) {
    drop();
    s_ = std::move(o.s_);
  }
  return *this;
}

PacReceiver::~PacReceiver() { drop(); }

void PacReceiver::drop() noexcept {
  if (!s_) return;
  // Destroying a request locks its reply state and wakes a thread, so the queue is emptied into
  // this local first.
  std::deque<PacRequest> pending;
  {
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    pending.swap(s_->queue);
  }
  // Their reply senders are dropped here, outside the lock: askers stop waiting.
  pending.clear();
  s_.reset();
}

PacReceiver::Status PacReceiver::receive_for(std::chrono::nanoseconds limit, PacRequest& out) {
  if (!s_) return Status::Closed;
  std::unique_lock lock(s_->mu);
  const auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
  // A zero limit skips the wait, which makes try_receive a plain poll.
  if (limit.count() > 0) s_->cv.wait_for(lock, limit, ready);
  if (!s_->queue.empty()) {
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    return Status::Received;
  }
  return s_->senders == 0 ? Status::Closed : Status::TimedOut;
}

std::pair<PacSender, PacReceiver> make_pac_channel() {
  auto s = std::make_shared<detail::QueueState>();
  return {PacSender(s), PacReceiver(s)};
}

}  // namespace zelvane::net::pac
