#include "core/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "support/fixtures.h"

namespace {

struct LimitsGuard {
  ~LimitsGuard() { core::SetDriveLimitsForTesting(core::kCleanUpEvery, core::kHandOverAbove); }
};

// A flow of 8005 packets with a clean-up after every 8000 accepted packets: its first 8000
// packets are written early, the last 5 with its one flow row at the end.
TEST(Drive, LongFlowIsWrittenEarlyAndFinishedOnce) {
  LimitsGuard g;
  core::SetDriveLimitsForTesting(8000, core::kHandOverAbove);
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  for (std::uint32_t i = 0; i < 8005; ++i) {
    w.Add(1700000000 + i / 100, (i % 100) * 1000,
          testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 80, 1000 + i, testsupport::kAck));
  }
  w.WriteFile(dir.File("in.pcap"));
  int status = core::Drive(dir.File("in.pcap"), dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                           dir.File("j.json"));
  EXPECT_EQ(status, 0);
  std::string packets = testsupport::ReadFile(dir.File("p.csv"));
  std::string flows = testsupport::ReadFile(dir.File("f.csv"));
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 8006);
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 2);
  EXPECT_NE(flows.find(",1700000000.000000,1700000080.004000,"), std::string::npos) << flows;
  EXPECT_NE(testsupport::ReadFile(dir.File("j.json")).find("\"n_pcap_records_read\": 8005,"), std::string::npos);
}

}  // namespace

namespace {

// Running out of memory, on whichever thread, ends the process with one line and status 1.
// The death tests start from the handler the driver installs; an allocation that really
// fails is tested end to end (tests/e2e) where no sanitizer replaces the allocator.
class OutOfMemory : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char* const kOutOfMemoryLine = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} out of memory after 7 packets\n$";

TEST_F(OutOfMemory, UncaughtBadAllocOnAnyThreadGivesOneLine) {
  EXPECT_EXIT(
      {
        static std::atomic<std::uint64_t> packets{7};
        core::ExitOnOutOfMemory(&packets);
        // Several threads fail at once: still one line.
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([] { throw std::bad_alloc(); });
        for (auto& t : threads) t.join();
      },
      testing::ExitedWithCode(1), kOutOfMemoryLine);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(OutOfMemory, FailedAllocationGivesOneLine) {
  EXPECT_EXIT(
      {
        static std::atomic<std::uint64_t> packets{7};
        core::ExitOnOutOfMemory(&packets);
        std::thread([] {
          volatile std::size_t huge = std::size_t(1) << 62;
          void* p = ::operator new(huge);
          ::operator delete(p);
        }).join();
      },
      testing::ExitedWithCode(1), kOutOfMemoryLine);
}
#endif

}  // namespace
