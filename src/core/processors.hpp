#pragma once
// How many processors this process may run on: its affinity mask, not the
// machine's count. A container or `taskset` often allows fewer than the
// machine has, and threads sized by the machine then only take turns.
//
// Threading: stateless; any thread. The answer is the calling thread's mask
// at the time of the call (threads it starts inherit that mask).

namespace zelvane::core {

// At least 1; the machine's count when the mask cannot be read.
unsigned usable_processors() noexcept;

}  // namespace zelvane::core
