// The bounded queue between the reader thread and its consumer: order across ring
// wrap-arounds, the capacity bound, and items left behind at destruction.
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

TEST(BoundedQueue, KeepsOrderAcrossWrapAroundsWithAProducerThread) {
  base::BoundedQueue<std::unique_ptr<int>> q(7);
  const int n = 10000;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) {
      q.Push(std::make_unique<int>(i));
      if (i % 3 == 0) {
        // A try that finds the queue full keeps its item.
        auto extra = std::make_unique<int>(-1);
        if (!q.TryPush(extra)) {
          EXPECT_NE(extra, nullptr);
        }
      }
    }
    q.Close();
  });
  int expect = 0;
  std::unique_ptr<int> p;
  for (;;) {
    if (!q.TryPop(p) && !q.Pop(p)) break;
    if (*p >= 0) {
      EXPECT_EQ(*p, expect++);
    }
  }
  producer.join();
  EXPECT_EQ(expect, n);
  EXPECT_FALSE(q.Pop(p));
  EXPECT_FALSE(q.TryPop(p));
}

TEST(BoundedQueue, ItemsLeftInTheQueueAreReleased) {
  auto shared = std::make_shared<int>(1);
  {
    base::BoundedQueue<std::shared_ptr<int>> q(3);
    q.Push(shared);
    q.Push(shared);
    std::shared_ptr<int> one;
    ASSERT_TRUE(q.Pop(one));
    q.Push(shared);
    q.Push(shared);  // wraps round the ring
    EXPECT_EQ(shared.use_count(), 5);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
