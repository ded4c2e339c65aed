/*
 * Tests the timestamp plausibility check and the session diagnostics record. IsImplausibleTs
 * rejects a time at or below the floor and, when a real ceiling is given, any time past it.
 * FutureCeilingForNow sets that ceiling one day after the given moment. The record's start and end
 * follow the smallest and largest packet times noted. The capture span is computed from those two
 * times, and the flow pathology list keeps a bounded number of entries.
 */
#include "commons/ts_sanity.h"

#include <gtest/gtest.h>

#include "commons/session_diagnostics.h"
#include "core/context.h"

namespace {

// Instants here count nanoseconds since the Unix epoch, which is why every second is scaled by
// kSec.
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kFloor = 1577836800LL * kSec;  // 2020-01-01T00:00:00Z

TEST(IsImplausibleTs, FloorExclusiveCeilingInclusive) {
  // Passing kZeroInstant as the ceiling means no upper bound, as the year-2200 case below shows.
  const capture::Instant none = commons::kZeroInstant;
  EXPECT_EQ(core::kDefaultEpochFloor, kFloor);
  // The floor is exclusive: a time equal to it is implausible, and one nanosecond later is
  // accepted.
  EXPECT_TRUE(commons::IsImplausibleTs(kFloor, kFloor, none));
  EXPECT_FALSE(commons::IsImplausibleTs(kFloor + 1, kFloor, none));
  EXPECT_TRUE(commons::IsImplausibleTs(0, kFloor, none));
  EXPECT_TRUE(commons::IsImplausibleTs(commons::kZeroInstant, kFloor, none));
  // No upper bound without a ceiling: the year 2200.
  EXPECT_FALSE(commons::IsImplausibleTs(7258118400LL * kSec, kFloor, none));

  const std::int64_t now = 1700000000LL * kSec;
  // The ceiling is now plus 86400 seconds and is inclusive: exactly the ceiling passes, and one
  // nanosecond more fails.
  const capture::Instant ceiling = commons::FutureCeilingForNow(now);
  EXPECT_EQ(ceiling, now + 86400 * kSec);
  EXPECT_FALSE(commons::IsImplausibleTs(now + 86400 * kSec, kFloor, ceiling));
  EXPECT_TRUE(commons::IsImplausibleTs(now + 86400 * kSec + 1, kFloor, ceiling));
  EXPECT_TRUE(commons::IsImplausibleTs(7258118400LL * kSec, kFloor, ceiling));
}

// A lower floor moves only the first bound, and stays exclusive down to the Unix epoch, where
// a capture that stored no time at all (0 seconds) is still left out.
TEST(IsImplausibleTs, LowerFloor) {
  const capture::Instant y2010 = 1262304000LL * kSec;
  const capture::Instant ceiling = commons::FutureCeilingForNow(1700000000LL * kSec);
  EXPECT_TRUE(commons::IsImplausibleTs(y2010, y2010, ceiling));
  EXPECT_FALSE(commons::IsImplausibleTs(y2010 + 1, y2010, ceiling));
  EXPECT_FALSE(commons::IsImplausibleTs(kFloor, y2010, ceiling));
  EXPECT_TRUE(commons::IsImplausibleTs(ceiling + 1, y2010, ceiling));
  // With a floor of 0, a time of 0 is still rejected and a time of 1 ns passes, so the floor stays
  // exclusive.
  EXPECT_TRUE(commons::IsImplausibleTs(0, 0, ceiling));
  EXPECT_FALSE(commons::IsImplausibleTs(1, 0, ceiling));
  // kZeroInstant is still rejected with a floor of 0, so it lies at or below that floor.
  EXPECT_TRUE(commons::IsImplausibleTs(commons::kZeroInstant, 0, ceiling));
}

TEST(SessionDiagnostics, SpanFromUnorderedTimes) {
  const std::int64_t base = 1700000000LL * kSec;
  // Before any packet is noted, start and end are equal, which makes the span 0.
  auto d = commons::NewSessionDiagnostics(commons::kZeroInstant);
  EXPECT_EQ(d.SchemaVersion, 3);
  EXPECT_EQ(d.CaptureSpanSeconds(), 0);
  d.NotePlausiblePacket(base + 10 * kSec);
  EXPECT_EQ(d.CaptureSpanSeconds(), 0) << "a single packet has no span";
  // Times may arrive out of order. The start keeps the smallest and the end the largest, so the
  // span is 12.5 - 5 = 7.5 seconds.
  d.NotePlausiblePacket(base + 5 * kSec);
  d.NotePlausiblePacket(base + 12 * kSec + kSec / 2);
  EXPECT_EQ(d.SessionStartUTC, base + 5 * kSec);
  EXPECT_EQ(d.SessionEndUTC, base + 12 * kSec + kSec / 2);
  EXPECT_EQ(d.CaptureSpanSeconds(), 7.5);
}

TEST(SessionDiagnostics, StartGivenAtCreationIsReplacedByFirstPacket) {
  const std::int64_t base = 1700000000LL * kSec;
  // A start given at creation is not kept as a lower bound: the first packet replaces it even
  // though the packet is later.
  auto d = commons::NewSessionDiagnostics(base);  // a start before any packet
  d.NotePlausiblePacket(base + 100 * kSec);
  EXPECT_EQ(d.SessionStartUTC, base + 100 * kSec);
}

TEST(SessionDiagnostics, SpanConvertsSecondsAndRestSeparately) {
  struct Case {
    std::int64_t span_ns;
    double want;
  } cases[] = {{kSec + kSec / 2, 1.5},
               {3, 3e-9},
               {3600 * kSec, 3600},
               {123456789 * kSec + 987654321, 123456789.0 + 987654321.0 / 1e9}};
  // The last case's total, 123456789987654321 ns, is above 2^53. Converting it to a double in one
  // step would round it, so the expected value adds whole seconds and the nanosecond rest
  // separately.
  for (const auto& c : cases) {
    auto d = commons::NewSessionDiagnostics(commons::kZeroInstant);
    d.NotePlausiblePacket(1600000000LL * kSec);
    d.NotePlausiblePacket(1600000000LL * kSec + c.span_ns);
    EXPECT_EQ(d.CaptureSpanSeconds(), c.want) << c.span_ns;
  }
}

TEST(SessionDiagnostics, PathologyBoundAndSplitReasons) {
  auto d = commons::NewSessionDiagnostics(commons::kZeroInstant);
  // 10001 entries are added but only 10000 are kept. The last kept entry is flow 9999, so flow
  // 10000 is dropped and no earlier entry is replaced.
  for (int i = 0; i < 10001; ++i)
    d.AddFlowPathology(i, commons::SNIReason::kCarry, commons::ResolutionDetail::kCarryTcp, "",
                       i == 4 ? commons::SplitCause::kSecondCh : commons::SplitCause::kFirst);
  EXPECT_EQ(d.FlowPathology.size(), 10000u);
  EXPECT_EQ(d.FlowPathology.back().FlowID, 9999);
  EXPECT_EQ(d.FlowPathology.front().SplitReason, commons::SplitCause::kFirst);
  // Flow i goes in at index i, so index 4 is the one entry given kSecondCh.
  EXPECT_EQ(d.FlowPathology[4].SplitReason, commons::SplitCause::kSecondCh)
      << "each entry keeps its flow's split reason";
  EXPECT_EQ(d.FlowPathology[4].Reason, commons::SNIReason::kCarry);
  EXPECT_EQ(d.FlowPathology[4].SpecificDetail, commons::ResolutionDetail::kCarryTcp);
}

}  // namespace
