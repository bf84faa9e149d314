#include "core/processors.hpp"

#include <sched.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace zelvane::core {

unsigned usable_processors() noexcept {
  // The kernel refuses a set smaller than its own (EINVAL): start at the
  // usual size and grow for machines with more processors.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    CPU_ZERO_S(bytes, set.get());
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      const int n = CPU_COUNT_S(bytes, set.get());
      return n > 0 ? static_cast<unsigned>(n) : 1u;
    }
    if (errno != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1u;
}

}  // namespace zelvane::core
