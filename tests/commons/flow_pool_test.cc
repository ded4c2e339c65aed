// Flow records from their own pool: distinct, aligned, reused after a drop, and dropped on
// any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "commons/flow.h"

namespace commons {
namespace {

TEST(FlowPool, RecordsAreDistinctAlignedAndKeepTheirFields) {
  // Spans several of the pool's blocks.
  constexpr int kFlows = 40000;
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
    EXPECT_EQ(at[i] % alignof(Flow), 0u);
    if (i > 0) {
      ASSERT_GE(at[i] - at[i - 1], sizeof(Flow)) << "records overlap";
    }
  }
  for (int i = 0; i < kFlows; ++i) {
    ASSERT_EQ(flows[i]->FlowID, i);
    ASSERT_EQ(flows[i]->Packets[0].TCP_SEQ, static_cast<std::uint32_t>(i));
  }
}

TEST(FlowPool, RecordsDroppedOnAnotherThreadAreFine) {
  std::vector<FlowPtr> flows(5000);
  for (auto& f : flows) f = std::make_unique<Flow>();
  std::thread t([&] {
    for (auto& f : flows) f.reset();
    // Made again on that thread from what it dropped.
    for (auto& f : flows) {
      f = std::make_unique<Flow>();
      f->FlowID = 3;
    }
  });
  t.join();
  for (auto& f : flows) EXPECT_EQ(f->FlowID, 3);
  flows.clear();
  // And new records here stay distinct from each other.
  std::set<const Flow*> seen;
  std::vector<FlowPtr> again;
  for (int i = 0; i < 5000; ++i) {
    again.push_back(std::make_unique<Flow>());
    ASSERT_TRUE(seen.insert(again.back().get()).second);
  }
}

}  // namespace
}  // namespace commons
