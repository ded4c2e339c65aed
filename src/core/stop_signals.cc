#include "core/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "commons/whole_records.h"

namespace core {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal's default action ends the process; the thread that calls this is the one that
// takes it, as every other thread keeps it blocked.
[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of these three is to terminate
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  ::pthread_sigmask(SIG_BLOCK, nullptr, &previous_mask_);
  sigset_t watched;
  sigemptyset(&watched);
  bool any = false;
  for (int sig : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || sigismember(&previous_mask_, sig)) continue;
    sigaddset(&watched, sig);
    any = true;
  }
  if (!any) return;
  // Without the descriptors the signals keep their default action: they end the run at once,
  // as they would have without this.
  signal_fd_ = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    signal_fd_ = wake_fd_ = -1;
    return;
  }
  ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  thread_ = base::StageThread("flowsift-signal", [this] { Wait(); });
}

StopSignals::~StopSignals() {
  if (finished_) return;
  StopWaiting();
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void StopSignals::Wait() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: some other signal's handler ran here
    // A signal that came with the wake-up still counts.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        OnSignal(static_cast<int>(info.ssi_signo));
        continue;
      }
    }
    if (fds[1].revents != 0) return;
  }
}

void StopSignals::OnSignal(int sig) {
  {
    base::MutexLock lock(mu_);
    if (settled_) {
      // The run is complete: one signal no longer changes that, a second still ends it at once.
      if (!ignored_one_) {
        ignored_one_ = true;
        return;
      }
      EndBySignal(sig);
    }
    if (received_.load(std::memory_order_relaxed) != 0) {
      if (!leftover_.empty()) ::unlink(leftover_.c_str());
      // Writers may be in the middle of a row: the files keep their whole rows only.
      commons::CutOutputsToWholeRecords();
      EndBySignal(sig);
    }
    received_.store(sig, std::memory_order_release);
  }
  on_first_();
}

StopSignals::Hold::Hold(StopSignals* signals) : signals_(signals) {
  if (signals_ != nullptr) signals_->mu_.lock();
}

StopSignals::Hold::~Hold() {
  if (signals_ != nullptr) signals_->mu_.unlock();
}

void StopSignals::Hold::Settle() {
  if (signals_ != nullptr) signals_->settled_ = true;
}

void StopSignals::Hold::SetLeftover(std::string path) {
  if (signals_ != nullptr) signals_->leftover_ = std::move(path);
}

bool StopSignals::Settle() {
  base::MutexLock lock(mu_);
  if (received() != 0) return false;
  settled_ = true;
  return true;
}

void StopSignals::StopWaiting() {
  if (!thread_.Started()) return;
  const std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.Join();
  ::close(signal_fd_);
  ::close(wake_fd_);
  signal_fd_ = wake_fd_ = -1;
}

void StopSignals::Finish() {
  StopWaiting();
  finished_ = true;
  bool settled;
  {
    // The signal thread has ended: the lock only satisfies the analysis.
    base::MutexLock lock(mu_);
    settled = settled_;
  }
  if (settled) return;
  if (const int sig = received(); sig != 0) EndBySignal(sig);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

int OpenForWriteWaitingForReader(const std::string& path, StopSignals* signals, int& err, bool& stopped) {
  struct stat st;
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  if (!fifo) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    err = errno;
    return fd;
  }
  // Opening a FIFO for writing without waiting fails with ENXIO while no reader has it open.
  constexpr timespec kRetry{0, 5'000'000};  // 5 ms
  for (;;) {
    if (signals != nullptr && signals->received() != 0) {
      stopped = true;
      return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      // Writes then wait for room, as to any pipe.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) {
      err = errno;
      return -1;
    }
    ::nanosleep(&kRetry, nullptr);
  }
}

}  // namespace core
