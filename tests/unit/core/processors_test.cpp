// The processor count follows the affinity mask, which a container or
// taskset narrows below the machine's count.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/processors.hpp"

namespace zelvane::core {
namespace {

TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_processors(), allowed.size());

  // Narrowed to one, then to two of the allowed processors. Only this
  // thread's mask changes, and it is put back before any assertion can end
  // the test early.
  for (const std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (want > allowed.size()) continue;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const unsigned seen = usable_processors();
    unsigned seen_by_child = 0;
    std::thread([&] { seen_by_child = usable_processors(); }).join();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(seen_by_child, want) << "a thread started under the mask";
  }
}

}  // namespace
}  // namespace zelvane::core
