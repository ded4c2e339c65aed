#include "base/stage.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace {

std::atomic<StageFailureHandler> failure_handler{nullptr};

// A stage thread's stack. The default (the stack limit, often 8 MiB) is address space each
// thread reserves; none of the run's threads recurses deeply or keeps large arrays on its stack.
constexpr std::size_t kStageStack = 1 << 20;

struct Start {
  const char* name;
  std::function<void()> body;
};

void* RunStage(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name);
  try {
    start->body();
  } catch (...) {
    FailStage(start->name, std::current_exception());
  }
  return nullptr;
}

}  // namespace

void SetStageFailureHandler(StageFailureHandler handler) { failure_handler.store(handler); }

void FailStage(const char* stage, std::exception_ptr failure) {
  if (StageFailureHandler h = failure_handler.load(); h != nullptr) h(stage, failure);
  if (failure) std::rethrow_exception(failure);  // leaves through std::terminate
  std::terminate();
}

void StopSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
}

StageThread::StageThread(const char* name, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  // The new thread inherits the mask in force while it is created: the stop signals are
  // blocked around its creation, and the caller's own mask comes back after.
  sigset_t stop, previous;
  StopSignalSet(&stop);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStageStack);
  const int err = pthread_create(&thread_, &attr, RunStage, start.get());
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
  start.release();  // the thread owns it now
  started_ = true;
}

StageThread::StageThread(StageThread&& o) noexcept : thread_(o.thread_), started_(std::exchange(o.started_, false)) {}

StageThread& StageThread::operator=(StageThread&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

void StageThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

ParallelLoop::ParallelLoop(const char* name, std::size_t helpers, std::size_t n, std::function<void(std::size_t)> body)
    : name_(name), n_(n), body_(std::move(body)) {
  helpers = std::min(helpers, n);
  threads_.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads_.emplace_back(name_, [this] {
        while (RunOne()) {
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others and the owner do the rest
    }
  }
}

bool ParallelLoop::RunOne() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= n_) return false;
  body_(i);
  return true;
}

void ParallelLoop::Finish() {
  while (RunOne()) {
  }
  for (StageThread& t : threads_) t.Join();
}

void ParallelLoop::Abandon() {
  next_.store(n_, std::memory_order_relaxed);
  for (StageThread& t : threads_) t.Join();
}

void ParallelFor(const char* name, std::size_t workers, std::size_t n, const std::function<void(std::size_t)>& body) {
  if (workers <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  ParallelLoop loop(name, workers - 1, n, body);
  loop.Finish();
}

std::size_t MachineCores() {
  static const std::size_t cores = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? std::size_t{1} : static_cast<std::size_t>(hw);
  }();
  return cores;
}

}  // namespace base
