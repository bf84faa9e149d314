/*
 * Runs Duktape under limits by giving the heap one State as its user data, which the allocator and
 * the extern "C" hooks consult while a script runs. Protected calls go through safe_call, which
 * makes that State the thread's active one and sets a jump target for fatal errors. Hooks that
 * receive no user data find the State through the thread-local pointer, so calls must restore the
 * previous one when they end. A fatal error poisons the State, after which safe_call refuses to
 * enter the heap again.
 */
#include "net/pac/engine.hpp"

#include <duktape.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/pac/text.hpp"

namespace zelvane::net::pac {

using std::chrono::steady_clock;

struct Engine::State {
  PacLimits limits;
  std::function<WallTime()> wall_clock;
  SteadyTime deadline{};
  // Bytes the engine asked for, without the headers; it never passes limits.memory_bytes.
  std::size_t used = 0;
  // Jump target of the innermost protected call, null when none is running.
  std::jmp_buf* fatal_jump = nullptr;
  bool poisoned = false;
  // The deadline passed while the native stack hook was asked (the regular
  // expression matcher only reaches us there), so its error means time-out.
  bool deadline_hit = false;
  unsigned hook_counter = 0;
  void* user = nullptr;
  Engine* owner = nullptr;
};

namespace {

// Zero means not recorded yet; the protected entries then record their own position.
thread_local std::uintptr_t t_stack_base = 0;
thread_local Engine::State* t_active = nullptr;

constexpr std::string_view kStackErrorText = "C stack depth limit";
constexpr std::string_view kTimeoutText = "execution timeout";

// Keeps the block's size in front of it, as the free hook is given only a pointer. The alignment
// makes the address after the header fit for any ordinary type.
struct alignas(std::max_align_t) Header {
  std::size_t size;
};

void* counting_alloc(void* udata, duk_size_t size) {
  auto* st = static_cast<Engine::State*>(udata);
  // Written as a subtraction so that a huge size cannot overflow a sum. With a cap of 1000 and 900
  // used, 100 bytes pass and 101 are refused.
  if (size > st->limits.memory_bytes - st->used) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  st->used += size;
  return h + 1;
}

void counting_free(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* st = static_cast<Engine::State*>(udata);
  auto* h = static_cast<Header*>(ptr) - 1;
  st->used -= h->size;
  std::free(h);
}

void* counting_realloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return counting_alloc(udata, size);
  if (size == 0) {
    counting_free(udata, ptr);
    return nullptr;
  }
  auto* st = static_cast<Engine::State*>(udata);
  auto* h = static_cast<Header*>(ptr) - 1;
  const std::size_t old = h->size;
  // Only growth is checked against the cap. With a cap of 1000 and 900 used, growing a block from
  // 50 to 150 passes, while 151 is refused.
  if (size > old && size - old > st->limits.memory_bytes - st->used) return nullptr;
  auto* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  // A failed realloc leaves the old block valid, so its header and the total stay as they were.
  if (n == nullptr) return nullptr;
  n->size = size;
  st->used = st->used - old + size;
  return n + 1;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Leaves the string on the stack; the caller pops it.
std::string take_string(duk_context* ctx) {
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, -1, &len);
  std::string out = s != nullptr ? engine_to_utf8(std::string_view(s, len)) : std::string();
  return out;
}

struct Described {
  bool is_error = false;
};

// Must run inside safe_call, because reading "message" or converting it can run script code that
// throws. is_error is set before either step, so the caller knows the kind of value even when the
// description fails.
duk_ret_t describe_thrown(duk_context* ctx, void* udata) {
  auto* out = static_cast<Described*>(udata);
  if (duk_is_error(ctx, -1)) {
    out->is_error = true;
    duk_get_prop_string(ctx, -1, "message");
    if (duk_is_null_or_undefined(ctx, -1)) {
      duk_pop(ctx);
      duk_push_string(ctx, "istisna");
    } else {
      duk_to_string(ctx, -1);
    }
  } else {
    duk_dup_top(ctx);
    duk_safe_to_string(ctx, -1);
  }
  return 1;
}

duk_ret_t describe_value(duk_context* ctx, void*) {
  duk_dup_top(ctx);
  duk_safe_to_string(ctx, -1);
  return 1;
}

duk_ret_t is_range_error(duk_context* ctx, void*) {
  const bool r = duk_get_error_code(ctx, -1) == DUK_ERR_RANGE_ERROR;
  duk_push_boolean(ctx, r);
  return 1;
}

}  // namespace

void record_stack_base() noexcept {
  // Takes this function's own frame as the base; only frames deeper than it count as use.
  t_stack_base = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

core::Result<std::unique_ptr<Engine>> Engine::create(const PacLimits& limits, std::function<WallTime()> wall_clock) {
  std::unique_ptr<Engine> e(new Engine());
  e->state_ = std::make_unique<State>();
  e->state_->limits = limits;
  e->state_->wall_clock = std::move(wall_clock);
  // Set before the heap exists, so that creating it already falls under the load budget.
  e->state_->deadline = steady_clock::now() + limits.load_budget;
  e->state_->owner = e.get();
  e->ctx_ = duk_create_heap(counting_alloc, counting_realloc, counting_free, e->state_.get(), zt_pac_fatal);
  if (e->ctx_ == nullptr) return core::fail("RangeError: cannot create the script heap (out of memory)");
  return e;
}

Engine::~Engine() {
  if (ctx_ == nullptr) return;
  State* st = state_.get();
  if (st->poisoned) {
    // After a fatal error the heap's invariants are gone; freeing it could
    // crash, so it is left behind.
    log::warn(log::target::net, "PAC motoru bırakıldı ({} bayt)", st->used);
    (void)state_.release();
    return;
  }
  // Finalizers a script registered may run now: give them no time at all.
  st->deadline = SteadyTime::min();
  // The destructor does not go through safe_call, so it prepares the same state by hand: stack
  // base, active State and jump target.
  if (t_stack_base == 0) record_stack_base();
  Engine::State* prev_active = t_active;
  std::jmp_buf env;
  t_active = st;
  st->fatal_jump = &env;
  if (setjmp(env) == 0) {
    duk_destroy_heap(ctx_);
  } else {
    (void)state_.release();
  }
  t_active = prev_active;
}

const PacLimits& Engine::limits() const noexcept { return state_->limits; }

void Engine::set_deadline(SteadyTime deadline) noexcept {
  state_->deadline = deadline;
  state_->deadline_hit = false;
}

bool Engine::past_deadline() const noexcept { return steady_clock::now() > state_->deadline; }

// Nested calls work because the previous jump target and active State are put back on both ways
// out. Fatal leaves the value stack in no usable condition, so callers must return without
// popping.
CallStatus Engine::safe_call(SafeFn fn, void* udata, int nargs, int nrets) noexcept {
  State* const st = state_.get();
  if (st->poisoned) return CallStatus::Fatal;
  if (t_stack_base == 0) record_stack_base();
  Engine::State* const prev_active = t_active;
  std::jmp_buf* const prev_jump = st->fatal_jump;
  std::jmp_buf env;
  t_active = st;
  st->fatal_jump = &env;
  // Volatile, since a local changed after setjmp has no defined value once longjmp has returned
  // here.
  volatile int rc = DUK_EXEC_ERROR;
  volatile bool fatal = false;
  if (setjmp(env) == 0) {
    rc = duk_safe_call(ctx_, fn, udata, nargs, nrets);
  } else {
    fatal = true;
  }
  st->fatal_jump = prev_jump;
  t_active = prev_active;
  if (fatal) return CallStatus::Fatal;
  return rc == DUK_EXEC_SUCCESS ? CallStatus::Ok : CallStatus::Error;
}

bool Engine::poisoned() const noexcept { return state_->poisoned; }
void Engine::set_user(void* user) noexcept { state_->user = user; }
void* Engine::user() const noexcept { return state_->user; }
std::size_t Engine::bytes_in_use() const noexcept { return state_->used; }

Engine* Engine::from(duk_ctx* ctx) noexcept {
  // The heap's allocator user data is the State given to create(), which leads back to its Engine.
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return f.udata != nullptr ? static_cast<State*>(f.udata)->owner : nullptr;
}

// Works on a duplicate, which the protected call replaces with one text result. After the pop the
// stack has its old height, so a negative idx still names the same value in the second check.
std::string Engine::js_error_text(int idx) noexcept {
  try {
    if (!duk_is_valid_index(ctx_, idx)) return "istisna";
    duk_dup(ctx_, idx);
    Described d;
    const CallStatus rc = safe_call(describe_thrown, &d, 1, 1);
    if (rc == CallStatus::Fatal) return "istisna";
    std::string text = rc == CallStatus::Ok ? take_string(ctx_) : std::string("istisna");
    duk_pop(ctx_);
    if (!d.is_error) return one_line(core::utf8_prefix(text, 200));
    // The stack hook stops a script both for depth and for time, with the same error. Only a
    // RangeError with that text, after the deadline was hit, is reported as a time-out; a script's
    // own error with the same message keeps its text.
    if (state_->deadline_hit && text == kStackErrorText) {
      duk_dup(ctx_, idx);
      const bool range = safe_call(is_range_error, nullptr, 1, 1) == CallStatus::Ok && duk_get_boolean(ctx_, -1);
      duk_pop(ctx_);
      if (range) return std::string(kTimeoutText);
    }
    return one_line(std::move(text));
  } catch (...) {
    return "istisna";
  }
}

std::string Engine::describe(int idx) noexcept {
  try {
    if (!duk_is_valid_index(ctx_, idx)) return "Error";
    duk_dup(ctx_, idx);
    const CallStatus rc = safe_call(describe_value, nullptr, 1, 1);
    if (rc == CallStatus::Fatal) return "Error";
    std::string text = rc == CallStatus::Ok ? take_string(ctx_) : std::string("Error");
    duk_pop(ctx_);
    return one_line(std::move(text));
  } catch (...) {
    return "Error";
  }
}

}  // namespace zelvane::net::pac

using zelvane::net::pac::Engine;
using zelvane::net::pac::WallTime;

extern "C" int zt_pac_timeout_check(void* udata) {
  auto* st = static_cast<Engine::State*>(udata);
  // Strictly later: at the exact deadline the script still runs. The destructor's minimum deadline
  // makes this 1 at once.
  return st != nullptr && std::chrono::steady_clock::now() > st->deadline ? 1 : 0;
}

// Returns 1 to make the engine raise its stack error, 0 to go on. Without an active State there
// are no limits to apply.
extern "C" int zt_pac_native_stack_check(void) {
  Engine::State* st = zelvane::net::pac::t_active;
  if (st == nullptr) return 0;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t base = zelvane::net::pac::t_stack_base;
  // The stack grows downwards, so use is base minus here; testing the order first keeps the
  // unsigned difference from wrapping. With the default limit, 1048576 bytes pass and 1048577 stop
  // the script.
  if (base > here && base - here > st->limits.stack_bytes) return 1;
  // The regular-expression matcher never asks the execution time-out, but it
  // checks the stack on every backtracking step: the deadline is enforced here too.
  if ((++st->hook_counter & 0xFFu) == 0 && std::chrono::steady_clock::now() > st->deadline) {
    st->deadline_hit = true;
    return 1;
  }
  return 0;
}

extern "C" void zt_pac_fatal(void* udata, const char* msg) {
  Engine::State* st = udata != nullptr ? static_cast<Engine::State*>(udata) : zelvane::net::pac::t_active;
  zelvane::log::error(zelvane::log::target::net, "PAC motorunda ölümcül hata: {}", msg != nullptr ? msg : "");
  if (st != nullptr && st->fatal_jump != nullptr) {
    // Marked before the jump, as nothing after longjmp runs here; setjmp then returns 1 in the
    // protected call.
    st->poisoned = true;
    std::longjmp(*st->fatal_jump, 1);
  }
  // Every entry into the engine is a protected call, so this is not reached;
  // if it were, parking this thread keeps the process alive (askers time out).
  for (;;) pause();
}

extern "C" double zt_pac_date_now(duk_hthread*) {
  // The system time stands when no clock was given or the given one throws; the exception must not
  // travel through the engine's C frames.
  WallTime t = std::chrono::system_clock::now();
  Engine::State* st = zelvane::net::pac::t_active;
  if (st != nullptr && st->wall_clock) {
    try {
      t = st->wall_clock();
    } catch (...) {
    }
  }
  using ms = std::chrono::milliseconds;
  return static_cast<double>(std::chrono::duration_cast<ms>(t.time_since_epoch()).count());
}
