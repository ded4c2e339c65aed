// The threads of a run. Every thread the program starts is started here: a long-lived stage
// thread (StageThread) or the workers of a parallel loop (ParallelFor). The table of a run's
// stages, with what each owns and how it ends, is core/pipeline.h.
//
// Every thread started here has the stop signals (SIGINT, SIGTERM, SIGHUP) blocked from its
// first instruction, whatever the starting thread's mask is at that moment: only the signal
// thread takes them. No thread is detached: a StageThread is joined by its owner (at the
// latest by its destructor), and ParallelFor joins its workers before it returns.
//
// A stage that fails (an exception leaves its body, running out of memory included) ends the
// run in the one way the run installed with SetStageFailureHandler; without one, the process
// terminates as for any uncaught exception.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace base {

// How a failed stage ends the run: given the stage's name and what left its body. Must not
// return. Installed once, before the first stage starts.
using StageFailureHandler = void (*)(const char* stage, std::exception_ptr failure);
void SetStageFailureHandler(StageFailureHandler handler);
// Runs the installed handler (or std::terminate): for failures of the caller's own thread that
// must end the run the same way, such as a helper walk that finds its work out of order.
[[noreturn]] void FailStage(const char* stage, std::exception_ptr failure);

// The stop signals every stage thread blocks.
void StopSignalSet(sigset_t* set);

// A named, joinable thread running `body` with the stop signals blocked. `name` (at most 15
// characters) is the thread's name in /proc and in debuggers.
class StageThread {
 public:
  StageThread() = default;
  StageThread(const char* name, std::function<void()> body);
  StageThread(StageThread&& o) noexcept;
  StageThread& operator=(StageThread&& o) noexcept;
  ~StageThread() { Join(); }
  StageThread(const StageThread&) = delete;
  StageThread& operator=(const StageThread&) = delete;

  bool Started() const { return started_; }
  // Waits for the body to return; does nothing for a thread not started or already joined.
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// Short-lived parallel work: body(i) for every index i in [0, n), handed out in order, one
// index at a time, to up to `helpers` threads named `name` and to any thread that lends a hand
// with RunOne(). The owner goes on meanwhile and joins with Finish() or Abandon() (the
// destructor abandons). A helper that cannot be started (the thread limit) leaves its share to
// the others and to the owner. A call that fails on a helper ends the run as a failed stage
// does; one that fails on a thread lending a hand throws there.
class ParallelLoop {
 public:
  ParallelLoop(const char* name, std::size_t helpers, std::size_t n, std::function<void(std::size_t)> body);
  ~ParallelLoop() { Abandon(); }
  ParallelLoop(const ParallelLoop&) = delete;
  ParallelLoop& operator=(const ParallelLoop&) = delete;

  // Runs the next unclaimed index on the calling thread; false when none was left.
  bool RunOne();
  // Runs every index left on the calling thread too, then waits for the helpers.
  void Finish();
  // Claims every index not yet started, then waits for the calls in progress.
  void Abandon();
  // Helpers actually started.
  std::size_t Helpers() const { return threads_.size(); }

 private:
  const char* name_;
  std::size_t n_;
  std::function<void(std::size_t)> body_;
  std::atomic<std::size_t> next_{0};
  std::vector<StageThread> threads_;
};

// body(i) for every i in [0, n) on up to `workers` threads, the calling thread being one of
// them; returns when every call has returned. With workers <= 1 or n <= 1 everything runs on
// the caller.
void ParallelFor(const char* name, std::size_t workers, std::size_t n, const std::function<void(std::size_t)>& body);

// The number of processors this process may run on, read once.
std::size_t MachineCores();

}  // namespace base
