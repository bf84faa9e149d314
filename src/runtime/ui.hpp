#pragma once
// Hand-off of work to the main (GTK) thread.
//
// Threading: `post` and `call` may be used from any thread. Work runs on the
// thread that called `init` (the main thread), from the default GLib main
// context, one item at a time in the order posted. `call` from the main thread
// runs the function inline, so a main-thread caller never waits on itself; a
// worker that calls `call` waits until the main loop has run the function, or
// until the hand-off is closed (then it gets an error instead of hanging).
// Never hold a lock the main thread may need while waiting in `call`.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zelvane::runtime::ui {

// Records the calling thread as the main thread and opens the hand-off.
// Called once, on the main thread, before the main loop starts.
void init();

bool is_main_thread() noexcept;

// Queues fn for the main thread; false (and fn dropped) when closed.
bool post(std::function<void()> fn);

// Runs everything queued so far, on the main thread; a no-op elsewhere. For a
// main thread that must wait for workers without starving them.
void run_pending();

// Drops whatever is queued, wakes every waiting `call` with an error and
// refuses further work. Called when the main loop has ended.
void close();

// Error text of a `call` that could not reach the main thread.
inline constexpr const char* kClosedText = "main loop stopped";

namespace detail {
// Queues run; when the item is dropped unrun, on_drop is called instead.
bool post_task(std::function<void()> run, std::function<void()> on_drop);

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, core::Error>> : std::true_type {};

template <class R>
using call_result_t =
    std::conditional_t<std::is_void_v<R>, core::Status, std::conditional_t<is_result<R>::value, R, core::Result<R>>>;

template <class R, class F>
call_result_t<R> invoke_wrapped(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return call_result_t<R>(fn());
    }
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    return core::fail("main-thread task failed");
  }
}
}  // namespace detail

// Runs fn on the main thread and returns its result: a Status for a void
// function, the function's own Result when it returns one, else Result<R>.
template <class F>
auto call(F&& fn) -> detail::call_result_t<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Out = detail::call_result_t<R>;
  if (is_main_thread()) return detail::invoke_wrapped<R>(fn);

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Out> out;
  };
  auto slot = std::make_shared<Slot>();
  auto finish = [slot](std::optional<Out> value) {
    std::lock_guard lock(slot->mu);
    slot->out = std::move(value);
    slot->done = true;
    slot->cv.notify_all();
  };
  // fn is taken by reference: this thread waits until it has run or been dropped.
  const bool queued = detail::post_task([&fn, finish] { finish(detail::invoke_wrapped<R>(fn)); },
                                        [finish] { finish(std::nullopt); });
  if (!queued) return core::fail(kClosedText);
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (!slot->out) return core::fail(kClosedText);
  return std::move(*slot->out);
}

// For tests: forgets the main thread and reopens the hand-off.
void reset_for_tests();

}  // namespace zelvane::runtime::ui
