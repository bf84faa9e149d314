#pragma once
// The input worker: a dedicated thread that owns the injector and injects
// the accepted events of remote control, fed through a bounded queue whose
// senders never wait.
//
// Every command carries the id of the session it belongs to. Sending a
// final Release marks its session as ended at once, before the Release
// itself is queued: the worker checks that mark before every key, click and
// typed character, so input of an ended session still queued, or a long
// text being typed, stops there instead of typing on after the end. A Release is never dropped, even when the queue is full (the 512
// bound applies to input only), so held keys and buttons are always let go.
// While the input gate is closed (a consent dialog is open) input is dropped.
//
// Threading: InputChannel::send from any thread; it takes only the channel's
// own lock and never waits for the worker. The worker thread alone touches
// the injector and its held keys and buttons.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "control/injector.hpp"
#include "control/input_event.hpp"
#include "control/records.hpp"

namespace zelvane::control {

struct InputCmd {
  Ev ev;
  MonitorRect monitor;
  std::uint64_t session = 0;
};
// Lets go of everything held and closes the display connection. `ended`:
// the session is over and its later input is dropped. `done` runs on the
// worker once the release has happened.
struct ReleaseCmd {
  std::uint64_t session = 0;
  bool ended = true;
  std::function<void()> done;
};
using InputCommand = std::variant<InputCmd, ReleaseCmd>;

inline constexpr std::size_t kInputQueueLimit = 512;

// The absolute pixel for a normalised position on the monitor.
std::pair<std::int32_t, std::int32_t> monitor_pixel(const MonitorRect& m, double x, double y);

// The worker's state and its reaction to one command; the thread loop and the
// tests drive it.
// The highest session id that has ended (0: none yet); ids start at 1.
using EndedMark = std::shared_ptr<std::atomic<std::uint64_t>>;

class InputWorker {
 public:
  // Without `ended`, the worker keeps a mark of its own that only the
  // Releases it handles raise.
  InputWorker(FacilityOpener opener, std::shared_ptr<std::atomic<int>> gate, EndedMark ended = nullptr);
  ~InputWorker();
  void handle(InputCommand cmd);
  // The queue closed: the facility releases its keys; buttons stay.
  void finish();

 private:
  void act(const Ev& ev, const MonitorRect& monitor, std::uint64_t session);
  bool ended(std::uint64_t session) const { return session <= ended_->load(); }
  void inject_key(const std::string& name, bool press);
  void release_all();

  FacilityOpener opener_;
  std::shared_ptr<std::atomic<int>> gate_;
  std::unique_ptr<InputFacility> injector_;
  std::set<std::string> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  EndedMark ended_;
  bool open_failure_logged_ = false;
};

class InputChannel {
 public:
  explicit InputChannel(FacilityOpener opener);
  // Closes the queue and waits for the worker to finish what it holds.
  ~InputChannel();
  InputChannel(const InputChannel&) = delete;
  InputChannel& operator=(const InputChannel&) = delete;

  // send_input_command: queues without waiting, starting the worker when
  // there is none. Input beyond 512 waiting commands is dropped; releases
  // never are, and a final one marks its session ended before it is queued.
  // Nothing is logged.
  void send(InputCommand cmd);

  // The consent gate: while closed, queued and new input is not injected.
  // close_gate also releases everything the session holds and waits (at
  // most `wait`) until the worker has done so.
  void close_gate(std::uint64_t session, std::chrono::milliseconds wait);
  void open_gate();
  bool gate_closed() const { return gate_->load() > 0; }

  struct Queue;

 private:
  FacilityOpener opener_;
  std::shared_ptr<std::atomic<int>> gate_ = std::make_shared<std::atomic<int>>(0);
  EndedMark ended_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mu_;  // the input lock
  std::shared_ptr<Queue> queue_;
  std::optional<pthread_t> thread_;
};

}  // namespace zelvane::control
