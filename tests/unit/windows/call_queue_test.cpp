#include "windows/call_queue.hpp"

#include <gtest/gtest.h>

namespace zelvane::windows {
namespace {

CallInfo ring(const std::string& id, const std::string& caller = "Ada") {
  CallInfo info;
  info.call_id = id;
  info.caller = caller;
  return info;
}

TEST(CallWindowQueue, BoundCountsOpenAndWaitingFoldsRepeatsAndDropsEndedCalls) {
  CallWindowQueue q(3);
  using A = CallWindowQueue::Admit;
  EXPECT_EQ(q.push(ring("a"), 1), A::Queued);
  EXPECT_EQ(q.push(ring("b"), 1), A::Queued);
  EXPECT_EQ(q.push(ring("c"), 1), A::Full);  // one open and two waiting
  // A repeated ring keeps its place and takes the newer texts, even when full.
  EXPECT_EQ(q.push(ring("a", "Grace"), 1), A::Folded);
  EXPECT_EQ(q.size(), 2u);

  EXPECT_TRUE(q.drop("b"));
  EXPECT_FALSE(q.drop("b"));
  EXPECT_EQ(q.push(ring("c"), 1), A::Queued);

  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call_id, "a");
  EXPECT_EQ(first->caller, "Grace");
  EXPECT_EQ(q.pop()->call_id, "c");
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.push(ring("d"), 3), A::Full);  // the open windows alone fill it
}

}  // namespace
}  // namespace zelvane::windows
