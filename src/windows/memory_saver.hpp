#pragma once
// The memory saver: 300 s after the main window was hidden, the hidden window
// is destroyed, and the Tarsel web application's memory with it, unless
// something still needs the page. The next show_main_window builds it anew.
//
// Threading: spawn_memory_saver from any thread; the wait runs on the shared
// runtime, the decision on the main thread.

#include <chrono>
#include <cstdint>

namespace zelvane::core {
class Sleeper;
}

namespace zelvane::shell {
class State;
}  // namespace zelvane::shell

namespace zelvane::windows {

inline constexpr std::chrono::seconds kMemorySaverDelay{300};

// Starts one memory-saver wait for the hide that made `generation`
// (WindowsSubsystem::main_window_generation right after that hide).
void spawn_memory_saver(shell::State& state, std::uint64_t generation);

// Main thread: unloads the main window when it is still hidden since that
// hide, the page need not stay and the connection is up. True when unloaded.
bool memory_saver_check(shell::State& state, std::uint64_t generation);

// Tests drive the wait with a fake sleeper; nullptr restores real sleeps.
void set_memory_saver_sleeper(core::Sleeper* sleeper);

}  // namespace zelvane::windows
