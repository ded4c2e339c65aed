// Writing save jobs as rows of the packets CSV and the merged-flows CSV (saver threads).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/stage.h"
#include "base/thread_annotations.h"
#include "commons/output_rows.h"
#include "core/save_job.h"

namespace core {

// Writes one job: the packet rows of every flow (flow order, then arrival order), then,
// when `save_flow_data`, one merged-flows row per flow in the same order, with the totals'
// columns when `stats` holds the totals of `flows` (one per flow; empty: none), and the
// fingerprints' columns likewise from `fingerprints`. Each file's header goes in front of its
// first row. Reads the flow copies only; never flushes and never
// fails (write errors stay in the writers, which keep their first).
void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvOutput& flows_out,
          commons::CsvOutput& packets_out, std::span<const commons::FlowStats> stats = {},
          std::span<const std::optional<commons::TlsFingerprints>> fingerprints = {});

// The saver: takes the jobs of `jobs` until it is closed and writes them as Save would, one
// after the other in the order they were sent. Several threads encode jobs side by side (and
// release their packet lists); the rows reach the files strictly in job order. A thread whose
// job is encoded before its turn leaves the text for the thread that writes the jobs before
// it and takes the next job (a few such texts wait at most), so the threads keep encoding
// while one writes. A job with very many packet rows is not encoded ahead but written from
// its records in its turn, so its text never sits in memory whole.
//
// Threads: the main thread builds the saver, pushes the jobs and calls Join(); the saver's own
// threads do the rest. A job belongs to the thread that took it from the queue (under
// `take_mu_`, which makes the saver threads one consumer and numbers the jobs in queue order).
// The turn to write belongs to the thread holding job number `written_` (under `write_mu_`),
// alone: it writes the two CSV outputs with the mutex released, then counts the job written
// and writes any texts left for the jobs that follow. The writers are the saver's own until
// Join() has returned; then the main thread closes them.
class Saver {
 public:
  // `groups`: the optional columns of the flows CSV's header; the jobs' rows carry the same.
  Saver(base::BoundedQueue<SaveJob>& jobs, commons::CsvWriter& flows_writer, commons::CsvWriter& packets_writer,
        std::size_t threads, commons::FlowColumnGroups groups = {});
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Waits until every job has been written. Main thread.
  void Join();

  // The rows of one job, encoded ahead of its turn (saving.cc).
  struct Encoded;

 private:
  void Run();

  base::BoundedQueue<SaveJob>& jobs_;
  std::size_t threads_count_;

  base::Mutex take_mu_;  // one taker at a time: the queue has a single consumer
  std::uint64_t taken_ GUARDED_BY(take_mu_) = 0;

  base::Mutex write_mu_;
  std::condition_variable turn_;  // signalled whenever `written_` grows
  std::uint64_t written_ GUARDED_BY(write_mu_) = 0;
  // Texts of jobs encoded before their turn, by job number.
  std::map<std::uint64_t, std::unique_ptr<Encoded>> waiting_ GUARDED_BY(write_mu_);
  const std::vector<std::string> flow_columns_;  // the header of flows_
  // Written only by the thread that has the turn (see above), without the mutex.
  commons::CsvOutput flows_;
  commons::CsvOutput packets_;

  std::vector<base::StageThread> threads_;  // main thread only
};

}  // namespace core
