// SIGINT, SIGTERM and SIGHUP during a run. The first one asks the run to end as if the capture
// ended there, so that every output is closed with whole rows; a second one ends the process
// at once. Once the run has put its last output in place (Settle), the run is complete and a
// signal no longer turns it into an interrupted one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "base/stage.h"
#include "base/thread_annotations.h"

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

  // Holds the signal thread off while it lives: a signal that comes meanwhile is acted on only
  // after it. A step taken under a Hold therefore sees whether a signal has come and finishes
  // before one can end the process: the rename that puts the diagnostics document in place
  // happens only if no signal has come, and settles the run in the same step. Given no
  // StopSignals, nothing is held and no signal ever comes.
  class Hold {
   public:
    // Holds the signals' mutex, when there are signals, until the Hold ends.
    explicit Hold(StopSignals* signals) NO_THREAD_SAFETY_ANALYSIS;
    ~Hold() NO_THREAD_SAFETY_ANALYSIS;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool stopped() const { return signals_ != nullptr && signals_->received() != 0; }
    // See StopSignals::Settle; call only while !stopped().
    void Settle() NO_THREAD_SAFETY_ANALYSIS;  // under the mutex the Hold took
    // A file the run is writing, to be renamed into place or removed: a second signal, which
    // ends the process at once, removes it first. Empty for none.
    void SetLeftover(std::string path) NO_THREAD_SAFETY_ANALYSIS;  // likewise

   private:
    StopSignals* signals_;
  };

  // Decides how the run ends. False when a stop signal has come: the run was interrupted.
  // Otherwise true, and from now on a first signal is ignored (a second one still ends the
  // process at once). The first call decides; later ones return the same.
  bool Settle();

  // Stops waiting. When the run was interrupted, ends the process by the signal, with the
  // signal's default action (a shell then reports 128 + its number). After Settle the signals
  // stay blocked, so that one that comes before the process exits cannot change its status;
  // without it the previous signal mask is restored.
  void Finish();

 private:
  void Wait();
  void OnSignal(int sig);
  // Wakes the waiting thread and joins it.
  void StopWaiting();

  std::function<void()> on_first_;
  sigset_t previous_mask_;
  int signal_fd_ = -1;  // the watched signals, read as records; -1 when none is watched
  int wake_fd_ = -1;    // readable once the waiting thread is to end
  std::atomic<int> received_{0};
  base::StageThread thread_;
  bool finished_ = false;

  // Taken by the signal thread for each signal and by a Hold.
  base::Mutex mu_;
  bool settled_ GUARDED_BY(mu_) = false;
  bool ignored_one_ GUARDED_BY(mu_) = false;  // a signal that came after Settle was ignored
  std::string leftover_ GUARDED_BY(mu_);
};

// Opens `path` for writing, waiting for the reader of a FIFO until one comes or, with
// `signals`, until a stop signal comes first; then returns -1 with `stopped` set. Otherwise the
// descriptor, or -1 with the open's errno in `err`. No thread blocks in the open: a FIFO is
// opened without waiting, again every few milliseconds until its reader has come.
int OpenForWriteWaitingForReader(const std::string& path, StopSignals* signals, int& err, bool& stopped);

}  // namespace core
