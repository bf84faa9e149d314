#pragma once
// One embedded JavaScript heap (Duktape) with the PAC limits: a memory cap
// enforced by a counting allocator, a native stack bound measured from a base
// recorded on the owning thread, and a deadline that stops running script
// code, including the regular-expression matcher. Fatal engine errors never
// end the process: they unwind to the protected call that was running, and
// the heap is abandoned.
//
// Threading: an Engine belongs to the thread that created it; only that
// thread may call into it. Nothing here is shared between threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

struct duk_hthread;

namespace zelvane::net::pac {

using duk_ctx = ::duk_hthread;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct PacLimits {
  std::size_t memory_bytes = 32u * 1024 * 1024;
  std::size_t stack_bytes = 1024u * 1024;
  std::chrono::milliseconds load_budget{5000};
  std::chrono::milliseconds request_budget{2000};
};

// Records the calling thread's current stack position as the base from which
// the engine's native stack use is measured. The worker calls it first thing.
void record_stack_base() noexcept;

// The outcome of a protected call.
enum class CallStatus { Ok, Error, Fatal };

class Engine {
 public:
  using SafeFn = int (*)(duk_ctx* ctx, void* udata);

  // Fails with the engine's description when the heap cannot be created.
  static core::Result<std::unique_ptr<Engine>> create(const PacLimits& limits,
                                                      std::function<WallTime()> wall_clock = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  duk_ctx* ctx() const noexcept { return ctx_; }
  const PacLimits& limits() const noexcept;

  // Script work stops once the monotonic clock is strictly past the deadline.
  void set_deadline(SteadyTime deadline) noexcept;
  bool past_deadline() const noexcept;

  // Runs fn as a protected call with nargs values taken from the stack and
  // nrets left on it. On Error the thrown value is the first of the nrets
  // values: ask for at least one to see it.
  // On Fatal the heap is unusable; the Engine must only be destroyed.
  CallStatus safe_call(SafeFn fn, void* udata, int nargs, int nrets) noexcept;
  bool poisoned() const noexcept;

  // Opaque per-heap data for the natives (the helper caches).
  void set_user(void* user) noexcept;
  static Engine* from(duk_ctx* ctx) noexcept;
  void* user() const noexcept;

  std::size_t bytes_in_use() const noexcept;

  // One line of text for the value at idx, which the failed call threw:
  // an Error's message ("istisna" without one), else the engine's text for
  // the value cut to 200 characters.
  std::string js_error_text(int idx) noexcept;
  // The engine's own description (name and message) of the value at idx.
  std::string describe(int idx) noexcept;

  struct State;

 private:
  Engine() = default;
  std::unique_ptr<State> state_;
  duk_ctx* ctx_ = nullptr;
};

}  // namespace zelvane::net::pac
