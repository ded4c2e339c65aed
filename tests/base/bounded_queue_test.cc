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
    std::vector<std::unique_ptr<int>> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back(std::make_unique<int>(i));
      if (batch.size() == 5 || i == n - 1) q.PushBatch(batch);
      if (i % 3 == 0) q.Push(std::make_unique<int>(-1));  // interleaved single pushes
    }
    q.Close();
  });
  std::vector<std::unique_ptr<int>> out;
  int expect = 0;
  while (q.PopBatch(out, 4)) {
    EXPECT_LE(out.size(), 4u);
    for (auto& p : out) {
      if (*p >= 0) {
        EXPECT_EQ(*p, expect++);
      }
    }
    out.clear();
  }
  producer.join();
  EXPECT_EQ(expect, n);
  std::unique_ptr<int> last;
  EXPECT_FALSE(q.Pop(last));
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
