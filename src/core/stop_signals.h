// SIGINT, SIGTERM and SIGHUP during a run. The first one asks the run to end as if the capture
// ended there, so that every output is closed with whole rows; a second one ends the process
// at once.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace core {

class StopSignals {
 public:
  // Blocks the signals in the calling thread, and so in every thread started from it later,
  // and starts a thread that waits for them; `on_first` runs on that thread when the first one
  // arrives. A signal that is ignored or blocked now is left as it is: under nohup, SIGHUP
  // stays ignored. Make this before the run starts any thread.
  explicit StopSignals(std::function<void()> on_first);
  // Stops waiting and restores the signal mask (see Finish).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal received, 0 while none has come.
  int received() const { return received_.load(std::memory_order_acquire); }

  // Stops waiting. When a signal has come, ends the process by it, with the signal's default
  // action (a shell then reports 128 + its number); otherwise restores the signal mask, and a
  // signal that comes from then on takes its default action.
  void Finish();

 private:
  void Wait();
  // Wakes the waiting thread and joins it.
  void StopWaiting();

  std::function<void()> on_first_;
  sigset_t previous_mask_;
  int signal_fd_ = -1;  // the watched signals, read as records; -1 when none is watched
  int wake_fd_ = -1;    // readable once the waiting thread is to end
  std::atomic<int> received_{0};
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace core
