/*
 * Carries input commands from callers to one thread that injects them. InputChannel::send starts
 * the thread on first use and queues commands for it; worker_main takes them in order and passes
 * each to InputWorker::handle. Two atomics bypass the queue: the ended mark cuts off a finished
 * session's input, and the gate count makes the worker discard input while it is above 0. The
 * display is opened by the first input that needs it and closed by each release.
 */
#include "control/input_worker.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>

#include "control/geometry.hpp"
#include "control/key_table.hpp"
#include "core/log.hpp"

namespace zelvane::control {

// Held by shared_ptr from both the channel and the thread. mu guards every other field except the
// condition variable.
struct InputChannel::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<InputCommand> items;
  std::size_t inputs = 0;  // InputCmd entries among items
  bool closed = false;
};

std::pair<std::int32_t, std::int32_t> monitor_pixel(const MonitorRect& m, double x, double y) {
  const double cx = std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.0;
  const double cy = std::isfinite(y) ? std::clamp(y, 0.0, 1.0) : 0.0;
  // Scaled to the last pixel, not the width: on a 1920-wide monitor at x 0, 1.0 gives 1919 and 0.5
  // gives 959.5, rounded to 960.
  const double w = std::max(double(m.width) - 1, 0.0);
  const double h = std::max(double(m.height) - 1, 0.0);
  return {round_saturate(cx * w + m.x), round_saturate(cy * h + m.y)};
}

namespace {

void raise_mark(std::atomic<std::uint64_t>& mark, std::uint64_t session) {
  std::uint64_t seen = mark.load();
  // Raises the mark to the larger value and never lowers it. A failed exchange reloads seen, so
  // the loop ends once another thread has stored an equal or higher session.
  while (seen < session && !mark.compare_exchange_weak(seen, session)) {
  }
}

}  // namespace

InputWorker::InputWorker(FacilityOpener opener, std::shared_ptr<std::atomic<int>> gate, EndedMark ended)
    : opener_(std::move(opener)),
      gate_(std::move(gate)),
      ended_(ended ? std::move(ended) : std::make_shared<std::atomic<std::uint64_t>>(0)) {}

InputWorker::~InputWorker() = default;

void InputWorker::handle(InputCommand cmd) {
  if (auto* release = std::get_if<ReleaseCmd>(&cmd)) {
    // send has already raised the mark for queued commands; this covers a worker that is driven
    // directly.
    if (release->ended) raise_mark(*ended_, release->session);
    release_all();
    // Called after the release, so whoever waits for it knows the held input has been let go.
    if (release->done) release->done();
    return;
  }
  auto& input = std::get<InputCmd>(cmd);
  // Input of a session that has ended, or while consent is being asked.
  if (ended(input.session)) return;
  if (gate_ && gate_->load() > 0) return;
  if (!injector_) {
    auto opened = opener_ ? opener_() : core::Result<std::unique_ptr<InputFacility>>(core::fail("no facility"));
    if (!opened) {
      if (!open_failure_logged_) {
        log::warn(log::target::control, "girdi enjeksiyonu başlatılamadı: {}", opened.error().message);
        open_failure_logged_ = true;
      }
      return;
    }
    injector_ = std::move(*opened);
    // A new connection holds nothing yet, so records from an earlier one must not suppress a
    // press.
    held_keys_.clear();
    held_buttons_.clear();
    if (ended(input.session)) return;  // ended while the display was opened
  }
  act(input.ev, input.monitor, input.session);
}

void InputWorker::finish() {
  if (injector_) injector_->close();
  injector_.reset();
}

void InputWorker::release_all() {
  if (!injector_) return;
  for (const auto& name : std::set<std::string>(held_keys_)) inject_key(name, false);
  // Buttons are released here because the facility's close knows only about keys.
  for (std::uint8_t b : held_buttons_) injector_->button(b == 1 ? kButtonMiddle : b == 2 ? kButtonRight : kButtonLeft, false);
  held_keys_.clear();
  held_buttons_.clear();
  // Closing also releases any key still recorded in the facility. The next accepted input opens a
  // new connection.
  injector_->close();
  injector_.reset();
}

void InputWorker::inject_key(const std::string& name, bool press) {
  auto code = lookup_key_code(name);
  // A name missing from the key table is ignored.
  if (!code) return;
  if (auto st = injector_->key(*code, press); !st) {
    log::debug(log::target::control, "tuş gönderilemedi: {}", st.error().message);
  }
}

void InputWorker::act(const Ev& ev, const MonitorRect& m, std::uint64_t session) {
  // Asked again between wheel clicks and typed characters, so a long event stops soon after its
  // session ends.
  const auto go_on = [&] { return !ended(session); };
  auto x_button = [](std::uint8_t b) { return b == 1 ? kButtonMiddle : b == 2 ? kButtonRight : kButtonLeft; };
  auto move = [&](double x, double y) {
    auto [px, py] = monitor_pixel(m, x, y);
    injector_->move_pointer(px, py);
  };
  if (auto* e = std::get_if<Move>(&ev)) {
    move(e->x, e->y);
  } else if (auto* d = std::get_if<Down>(&ev)) {
    // The pointer moves first, so that the press lands at the event's own position.
    move(d->x, d->y);
    // A second Down for a held button only moves the pointer.
    if (held_buttons_.insert(d->b).second) injector_->button(x_button(d->b), true);
  } else if (auto* u = std::get_if<Up>(&ev)) {
    move(u->x, u->y);
    // An Up without a recorded Down, for instance after release_all, sends no button event.
    if (held_buttons_.erase(u->b) > 0) injector_->button(x_button(u->b), false);
  } else if (auto* w = std::get_if<Wheel>(&ev)) {
    move(w->x, w->y);
    // Widened before std::abs, which would overflow for the lowest 32-bit value. A dy of 3 clicks
    // the down wheel three times, -2 the up wheel twice.
    for (std::int64_t i = 0; i < std::abs(std::int64_t(w->dy)) && go_on(); ++i)
      injector_->click(w->dy > 0 ? kWheelDown : kWheelUp);
    for (std::int64_t i = 0; i < std::abs(std::int64_t(w->dx)) && go_on(); ++i) {
      injector_->click(w->dx > 0 ? kWheelRight : kWheelLeft);
    }
  } else if (auto* kd = std::get_if<KeyDown>(&ev)) {
    // A repeated KeyDown is sent again, unlike a repeated button press, while the set keeps the
    // name once.
    inject_key(kd->c, true);
    held_keys_.insert(kd->c);
  } else if (auto* ku = std::get_if<KeyUp>(&ev)) {
    inject_key(ku->c, false);
    held_keys_.erase(ku->c);
  } else if (auto* t = std::get_if<Text>(&ev)) {
    injector_->type_text(t->s, go_on);
  }
}

namespace {

struct ThreadArgs {
  std::shared_ptr<InputChannel::Queue> queue;
  FacilityOpener opener;
  std::shared_ptr<std::atomic<int>> gate;
  EndedMark ended;
};

void* worker_main(void* raw) {
  // Takes ownership of the arguments that send allocated.
  std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(raw));
  InputWorker worker(std::move(args->opener), std::move(args->gate), std::move(args->ended));
  auto& q = *args->queue;
  for (;;) {
    InputCommand cmd;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [&] { return q.closed || !q.items.empty(); });
      if (q.items.empty()) break;  // closed and drained
      // Taken out under the lock but handled outside it, so a slow injection does not block
      // senders.
      cmd = std::move(q.items.front());
      q.items.pop_front();
      if (std::holds_alternative<InputCmd>(cmd)) --q.inputs;
    }
    try {
      worker.handle(std::move(cmd));
    } catch (...) {
      // A failing facility must not take the worker down with it.
    }
  }
  worker.finish();
  return nullptr;
}

}  // namespace

InputChannel::InputChannel(FacilityOpener opener) : opener_(std::move(opener)) {}

// Commands already queued are still handled before the join returns, so destruction can take as
// long as they do.
InputChannel::~InputChannel() {
  std::shared_ptr<Queue> q;
  std::optional<pthread_t> t;
  {
    std::lock_guard lock(mu_);
    q = std::move(queue_);
    t = thread_;
    thread_.reset();
  }
  if (q) {
    {
      std::lock_guard lock(q->mu);
      // Set under the queue's lock; otherwise the worker could test the condition, miss the
      // notification and sleep forever.
      q->closed = true;
    }
    q->cv.notify_all();
  }
  if (t) pthread_join(*t, nullptr);
}

void InputChannel::send(InputCommand cmd) {
  // Marked before anything else, so the worker stops this session's typing
  // now rather than when it reaches the Release behind the queued input.
  if (auto* release = std::get_if<ReleaseCmd>(&cmd); release && release->ended) raise_mark(*ended_, release->session);
  // Held through the push, so two first callers cannot start two threads. The order is mu_ first,
  // then the queue's lock.
  std::lock_guard lock(mu_);
  if (!queue_) {
    auto q = std::make_shared<Queue>();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    auto* args = new ThreadArgs{q, opener_, gate_, ended_};
    pthread_t t;
    const int rc = pthread_create(&t, &attr, worker_main, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No worker: the command is lost and the next one tries again.
      delete args;
      return;
    }
    pthread_setname_np(t, "zelvane-control");
    // Stored only once the thread exists, which is what lets a later send retry.
    queue_ = std::move(q);
    thread_ = t;
  }
  {
    std::lock_guard qlock(queue_->mu);
    const bool input = std::holds_alternative<InputCmd>(cmd);
    // Only input counts against the limit, so a Release is still queued when the input is full.
    if (input && queue_->inputs >= kInputQueueLimit) return;  // full: dropped
    if (input) ++queue_->inputs;
    queue_->items.push_back(std::move(cmd));
  }
  queue_->cv.notify_one();
}

void InputChannel::close_gate(std::uint64_t session, std::chrono::milliseconds wait) {
  // Raised before the Release is queued, so input waiting ahead of it is discarded as well. It is
  // a count: with two overlapping closes, input resumes after the second open_gate.
  gate_->fetch_add(1);
  struct Ack {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, because the wait may time out and the worker may still acknowledge
  // after this function has returned.
  auto ack = std::make_shared<Ack>();
  send(ReleaseCmd{session, false, [ack] {
                    std::lock_guard lock(ack->mu);
                    ack->done = true;
                    ack->cv.notify_all();
                  }});
  std::unique_lock lock(ack->mu);
  // Returns after the timeout too, without telling the caller which happened; the gate stays
  // closed either way.
  ack->cv.wait_for(lock, wait, [&] { return ack->done; });
}

// Must be called once for each close_gate.
void InputChannel::open_gate() { gate_->fetch_sub(1); }

}  // namespace zelvane::control
