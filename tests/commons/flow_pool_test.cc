// Flow records from their own pool: distinct, aligned, and reused after a drop on any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "commons/flow.h"
#include "commons/fresh_blocks.h"
#include "commons/sanitizers.h"

namespace commons {
namespace {

// Records lie in whole cache lines of their own (the clean-up reads each one apart from its
// neighbours), which the heap's 16-byte alignment does not give.
TEST(FlowPool, RecordsAreDistinctKeepTheirFieldsAndShareNoCacheLine) {
  // Spans several of the pool's blocks.
  constexpr int kFlows = 40000;
  constexpr std::uintptr_t kLine = 64;
  std::vector<FlowPtr> flows;
  for (int i = 0; i < kFlows; ++i) {
    auto f = std::make_unique<Flow>();
    f->FlowID = i;
    f->Packets.emplace_back().TCP_SEQ = static_cast<std::uint32_t>(i);
    flows.push_back(std::move(f));
  }
  std::vector<std::uintptr_t> at;
  for (const FlowPtr& f : flows) at.push_back(reinterpret_cast<std::uintptr_t>(f.get()));
  std::sort(at.begin(), at.end());
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_EQ(at[i] % kLine, 0u) << "a record starts inside a cache line";
    if (i > 0) {
      ASSERT_GE(at[i] - at[i - 1], (sizeof(Flow) + kLine - 1) / kLine * kLine) << "records share a cache line";
    }
  }
  for (int i = 0; i < kFlows; ++i) {
    ASSERT_EQ(flows[i]->FlowID, i);
    ASSERT_EQ(flows[i]->Packets[0].TCP_SEQ, static_cast<std::uint32_t>(i));
  }
}

// A thread that makes records gets those it dropped back first, the last dropped first: the
// records just dropped are the ones still in its caches. Many more than the heap's per-thread
// caches hold, dropped in an order unrelated to where they lie.
TEST(FlowPool, RecordsDroppedOnTheMakingThreadComeBackLastDroppedFirst) {
  constexpr int kFlows = 3000;
  std::thread([] {
    std::vector<FlowPtr> flows;
    for (int i = 0; i < kFlows; ++i) flows.push_back(std::make_unique<Flow>());
    std::shuffle(flows.begin(), flows.end(), std::mt19937(5));
    std::vector<const Flow*> dropped;
    for (FlowPtr& f : flows) {
      dropped.push_back(f.get());
      f.reset();
    }
    std::vector<FlowPtr> again;
    for (int i = 0; i < kFlows; ++i) {
      again.push_back(std::make_unique<Flow>());
      ASSERT_EQ(again.back().get(), dropped[kFlows - 1 - i]) << i;
      ASSERT_EQ(again.back()->FlowID, 0) << "a record comes back as a new flow";
    }
  }).join();
}

// Records a thread only drops serve a thread that makes records, including the last few the
// dropping thread holds when it ends.
TEST(FlowPool, RecordsDroppedOnAnotherThreadServeLaterFlows) {
  // Not a whole number of the chains a dropping thread hands on at a time.
  constexpr int kFlows = 5000;
  // A generous bound on the free records other tests may have left to the maker: without the
  // hand-over the dropped records never come back and the maker goes on to fresh memory.
  constexpr int kBound = kFlows + 200000;
  std::thread maker([&] {
    std::vector<FlowPtr> flows;
    for (int i = 0; i < kFlows; ++i) {
      flows.push_back(std::make_unique<Flow>());
      flows.back()->FlowID = i;
    }
    std::set<const Flow*> dropped;
    for (const FlowPtr& f : flows) dropped.insert(f.get());
    std::thread([&] {
      for (int i = 0; i < kFlows; ++i) {
        ASSERT_EQ(flows[i]->FlowID, i);
        flows[i].reset();
      }
    }).join();

    std::vector<FlowPtr> again;
    std::size_t back = 0;
    while (back < dropped.size() && again.size() < kBound) {
      again.push_back(std::make_unique<Flow>());
      again.back()->FlowID = -1;
      again.back()->Packets.emplace_back().TCP_SEQ = 7;
      if (dropped.contains(again.back().get())) ++back;
    }
    EXPECT_EQ(back, dropped.size()) << "every dropped record serves a later flow";
    std::set<const Flow*> seen;
    for (const FlowPtr& f : again) ASSERT_TRUE(seen.insert(f.get()).second) << "a record handed out twice";
  });
  maker.join();
}

// Runs `body` in a process of its own, started afresh: no other test has left free records to
// the pool there, so which record comes next is known exactly. The test fails unless `body`
// returns true; it says on the standard error what went wrong.
void InFreshProcess(const std::function<bool()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Records dropped on another thread are used before the pool takes any new block, so a run
// that writes its flows on other threads holds no more than its live flows need: after every
// drop the maker gets back exactly the records it made before, and nothing from fresh memory.
TEST(FlowPool, DroppedRecordsServeBeforeANewBlock) {
  // Several blocks' worth, so that each making round would need new blocks of its own.
  constexpr std::size_t kFlows = 5 * (std::size_t{2} << 20) / FlowPool::kRecordBytes;
  InFreshProcess([] {
    bool ok = true;
    std::thread maker([&] {
      std::vector<FlowPtr> flows(kFlows);
      for (int round = 0; round < 3; ++round) {
        for (FlowPtr& f : flows) f = std::make_unique<Flow>();
        std::set<const Flow*> made;
        for (const FlowPtr& f : flows) made.insert(f.get());
        std::thread([&] {
          for (FlowPtr& f : flows) f.reset();
        }).join();
        std::size_t other = 0;
        for (FlowPtr& f : flows) {
          f = std::make_unique<Flow>();
          other += !made.contains(f.get());
        }
        if (other != 0) {
          std::fprintf(stderr, "round %d: %zu records not among those dropped\n", round, other);
          ok = false;
        }
        std::thread([&] {
          for (FlowPtr& f : flows) f.reset();
        }).join();
      }
    });
    maker.join();
    return ok;
  });
}

// One thread makes flows while another drops them, as the main thread and the clean-up's
// sweeping threads do: no live record is ever handed out again (each keeps what its maker wrote until it is dropped).
// The thread sanitizer build checks that the hand-over orders each record's reuse after its drop.
TEST(FlowPool, MakingWhileAnotherThreadDrops) {
  constexpr int kRounds = 60;
  constexpr int kBatch = 3000;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::vector<FlowPtr>> queue;
  bool done = false;
  std::thread dropper([&] {
    for (;;) {
      std::vector<FlowPtr> batch;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      const std::int64_t base = batch.front()->FlowID;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(batch[i]->FlowID, base + std::int64_t(i));
        ASSERT_EQ(batch[i]->Packets[0].TCP_SEQ, static_cast<std::uint32_t>(base + i));
        batch[i].reset();
      }
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    std::vector<FlowPtr> batch;
    for (int i = 0; i < kBatch; ++i) {
      auto f = std::make_unique<Flow>();
      f->FlowID = std::int64_t(r) * kBatch + i;
      f->Packets.emplace_back().TCP_SEQ = static_cast<std::uint32_t>(f->FlowID);
      batch.push_back(std::move(f));
    }
    std::lock_guard lock(mu);
    queue.push_back(std::move(batch));
    ready.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ready.notify_one();
  dropper.join();
}

// Under AddressSanitizer a dropped record is poisoned like a freed heap block.
TEST(FlowPoolDeathTest, UseAfterDropIsCaughtUnderAddressSanitizer) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto f = std::make_unique<Flow>();
        Flow* dropped = f.get();
        f.reset();
        volatile std::int64_t id = dropped->FlowID;
        (void)id;
      },
      "use-after-poison");
}

}  // namespace
}  // namespace commons
