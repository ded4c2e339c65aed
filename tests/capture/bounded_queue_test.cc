// The bounded queue between the reader thread and its consumer: order across ring
// wrap-arounds, the capacity bound, and items left behind at destruction.
#include "capture/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

TEST(BoundedQueue, KeepsOrderAcrossWrapAroundsWithAProducerThread) {
  capture::BoundedQueue<std::unique_ptr<int>> q(7);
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
    capture::BoundedQueue<std::shared_ptr<int>> q(3);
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

// A consumer that sleeps until several items are queued still gets fewer when the producer
// says it is about to wait (Wake, or Push with wake_now), and the end when it closes.
TEST(BoundedQueue, ConsumerWaitingForSeveralItemsIsWokenForFewer) {
  capture::BoundedQueue<int> q(8, 4);
  std::atomic<int> stage{0};
  std::thread consumer([&] {
    int v = 0;
    EXPECT_TRUE(q.Pop(v));
    EXPECT_EQ(v, 1);
    stage = 1;
    EXPECT_TRUE(q.Pop(v));
    EXPECT_EQ(v, 2);
    stage = 2;
    EXPECT_FALSE(q.Pop(v));
    stage = 3;
  });
  // The consumer sleeps on an empty queue (or takes the item at once if it comes late).
  q.Push(1);
  q.Wake();
  while (stage.load() < 1) std::this_thread::yield();
  q.Push(2, true);
  while (stage.load() < 2) std::this_thread::yield();
  q.Close();
  consumer.join();
  EXPECT_EQ(stage.load(), 3);
}

TEST(BoundedQueue, TryPopTellsEmptyFromClosed) {
  using Taken = capture::BoundedQueue<int>::Taken;
  capture::BoundedQueue<int> q(2);
  int v = 0;
  EXPECT_EQ(q.TryPop(v), Taken::kEmpty);
  q.Push(5);
  EXPECT_EQ(q.TryPop(v), Taken::kItem);
  EXPECT_EQ(v, 5);
  q.Push(6);
  q.Close();
  EXPECT_EQ(q.TryPop(v), Taken::kItem);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(q.TryPop(v), Taken::kClosed);
}

}  // namespace
