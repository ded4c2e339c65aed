// Stop signals at the end of a run: a step under a Hold is not cut apart by a signal, settling
// makes a later signal change nothing, a second signal removes the file being written, and the
// first signal ends a wait. Each case runs in a child process, which the signal may end.
#include "core/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/diagnostics.h"
#include "support/fixtures.h"

namespace {

using core::StopSignals;
using testsupport::FileExists;
using testsupport::TempDir;

class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child starts with the stop signals at their default action and unblocked, whatever the
// test runner inherited.
void DefaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Until no signal is pending for the process: the signal thread has read it.
void WaitUntilTaken() {
  for (;;) {
    const std::string status = testsupport::ReadFile("/proc/self/status");
    const std::size_t at = status.find("ShdPnd:\t");
    if (at == std::string::npos || status.find_first_not_of('0', at + 8) == status.find('\n', at)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(StopSignalsTest, SignalDuringASettlingStepChangesNothing) {
  EXPECT_EXIT(
      {
        DefaultSignals();
        StopSignals signals([] {});
        {
          StopSignals::Hold hold(&signals);
          ::kill(::getpid(), SIGINT);
          WaitUntilTaken();  // the signal thread now waits for the hold to end
          if (hold.stopped()) std::_Exit(3);
          hold.Settle();
        }
        if (!signals.Settle()) std::_Exit(4);
        signals.Finish();
        // Also one that comes now, before the process exits.
        ::kill(::getpid(), SIGINT);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignalsTest, SignalBeforeTheStepKeepsItFromRunningAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        DefaultSignals();
        std::atomic<bool> first{false};
        StopSignals signals([&] { first = true; });
        ::kill(::getpid(), SIGTERM);
        WaitFor(first);
        {
          StopSignals::Hold hold(&signals);
          if (!hold.stopped()) std::_Exit(3);
        }
        if (signals.Settle()) std::_Exit(4);
        signals.Finish();
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(StopSignalsTest, SecondSignalRemovesTheFileBeingWrittenBeforeEndingTheProcess) {
  TempDir dir;
  const std::string path = dir.File("doc.tmp");
  EXPECT_EXIT(
      {
        DefaultSignals();
        std::atomic<bool> first{false};
        StopSignals signals([&] { first = true; });
        {
          StopSignals::Hold hold(&signals);
          ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
          hold.SetLeftover(path);
        }
        ::kill(::getpid(), SIGINT);
        WaitFor(first);
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(FileExists(path));
}

TEST_F(StopSignalsTest, FirstSignalEndsAWaitForAFifoReader) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EXIT(
      {
        DefaultSignals();
        StopSignals signals([] {});
        std::thread([] { ::kill(::getpid(), SIGINT); }).detach();
        int err = 0;
        bool stopped = false;
        const int fd = core::OpenForWriteWaitingForReader(fifo, &signals, err, stopped);
        std::_Exit(fd < 0 && stopped ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
  // Without a signal the wait ends when the reader comes.
  EXPECT_EXIT(
      {
        DefaultSignals();
        StopSignals signals([] {});
        std::thread([fifo] { ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC); }).detach();
        int err = 0;
        bool stopped = false;
        const int fd = core::OpenForWriteWaitingForReader(fifo, &signals, err, stopped);
        std::_Exit(fd >= 0 && !stopped ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignalsTest, DiagnosticsDocumentAfterASignalIsNotWritten) {
  TempDir dir;
  const std::string path = dir.File("d.json");
  EXPECT_EXIT(
      {
        DefaultSignals();
        std::atomic<bool> first{false};
        StopSignals signals([&] { first = true; });
        ::kill(::getpid(), SIGINT);
        WaitFor(first);
        if (!core::WriteDiagnostics(nullptr, path, &signals).empty()) std::_Exit(3);
        std::_Exit(signals.Settle() ? 4 : 7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

}  // namespace
