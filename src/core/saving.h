// Writing save jobs as rows of the packets CSV and the merged-flows CSV (saver threads).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/bounded_queue.h"
#include "capture/thread_annotations.h"
#include "commons/savingMethods.h"
#include "core/save_job.h"

namespace core {

// Writes one job: the packet rows of every flow (flow order, then arrival order), then,
// when `save_flow_data`, one merged-flows row per flow in the same order. Each file's header
// goes in front of its first row. Reads the flow copies only; never flushes and never fails
// (write errors stay in the writers, which keep their first).
void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvOutput& flows_out,
          commons::CsvOutput& packets_out);

// The saver: takes the jobs of `jobs` until it is closed and writes them as Save would, one
// after the other in the order they were sent. Several threads encode jobs side by side (and
// release their packet lists); the rows reach the files strictly in job order. A job with
// very many packet rows is not encoded ahead but written from its records in its turn, so
// its text never sits in memory whole.
//
// Threads: the main thread builds the saver, pushes the jobs and calls Join(); the saver's own
// threads do the rest. A job belongs to the thread that took it from the queue (under
// `take_mu_`, which makes the saver threads one consumer and numbers the jobs in queue order).
// The two CSV outputs and the count of jobs written belong to `write_mu_`: a thread writes its
// job's rows while it holds it and only when the count says that every earlier job is written.
// The writers are the saver's own until Join() has returned; then the main thread closes them.
class Saver {
 public:
  Saver(capture::BoundedQueue<SaveJob>& jobs, commons::CsvWriter& flows_writer,
        commons::CsvWriter& packets_writer, std::size_t threads);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Waits until every job has been written. Main thread.
  void Join();

 private:
  void Run();

  capture::BoundedQueue<SaveJob>& jobs_;

  capture::Mutex take_mu_;  // one taker at a time: the queue has a single consumer
  std::uint64_t taken_ GUARDED_BY(take_mu_) = 0;

  capture::Mutex write_mu_;
  std::condition_variable turn_;  // signalled whenever `written_` grows
  commons::CsvOutput flows_ GUARDED_BY(write_mu_);
  commons::CsvOutput packets_ GUARDED_BY(write_mu_);
  std::uint64_t written_ GUARDED_BY(write_mu_) = 0;

  std::vector<std::thread> threads_;  // main thread only
};

}  // namespace core
