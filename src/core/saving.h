// Writing save jobs as rows of the packets CSV and the merged-flows CSV (saver threads).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/bounded_queue.h"
#include "commons/savingMethods.h"
#include "core/save_job.h"

namespace core {

// Writes `data` to `writer`, preceded by the file's header when `write_header` is still set
// (it is then cleared). An empty batch writes nothing, not even the header. Write errors
// stay in the writer (it keeps its first error); nothing is flushed.
template <typename Row>
void appendDataToCSVWithWriters(commons::CsvWriter& writer, std::span<const Row> data, bool& write_header) {
  if (data.empty()) return;
  if (write_header) {
    write_header = false;
    writer.WriteHeader(data.front().GetHeader());
  }
  for (const Row& row : data) row.WriteTo(writer);
}

// The rows of one save job, encoded ahead of writing; headers are left to the writing step,
// which alone knows whether a file has had its first row.
struct FormattedJob {
  std::string packet_rows;  // one packets row per record of every flow, flow order
  std::string flow_rows;    // one merged-flows row per flow, when the job saves flow data
};
FormattedJob FormatJob(std::span<const commons::Flow> flows, bool save_flow_data);
// Writes a formatted job, each file's header in front of its very first row.
void WriteFormattedJob(const FormattedJob& job, commons::CsvWriter& flows_writer, commons::CsvWriter& packets_writer,
                       bool& flows_first_write, bool& packets_first_write);

// Writes one job: the packet rows of every flow (flow order, then arrival order), then,
// when `save_flow_data`, one merged-flows row per flow in the same order. Reads the flow
// copies only; never flushes and never fails.
void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvWriter& flows_writer,
          commons::CsvWriter& packets_writer, bool& flows_first_write, bool& packets_first_write);

// The saver: takes the jobs of `jobs` until it is closed and writes them as Save would, one
// after the other in the order they were sent. Several threads encode jobs side by side (and
// release their packet lists); the rows reach the files strictly in job order. A job with
// very many packet rows is not encoded ahead but written from its records in its turn, so
// its text never sits in memory whole. The writers and header flags are the saver's own
// until Join() has returned.
class Saver {
 public:
  Saver(capture::BoundedQueue<SaveJob>& jobs, commons::CsvWriter& flows_writer, commons::CsvWriter& packets_writer,
        bool& flows_first_write, bool& packets_first_write, std::size_t threads);
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Waits until every job has been written.
  void Join();

 private:
  void Run();

  capture::BoundedQueue<SaveJob>& jobs_;
  commons::CsvWriter& flows_writer_;
  commons::CsvWriter& packets_writer_;
  bool& flows_first_write_;
  bool& packets_first_write_;

  std::mutex take_mu_;  // one taker at a time: the queue has a single consumer
  std::uint64_t taken_ = 0;
  std::mutex write_mu_;
  std::condition_variable turn_;
  std::uint64_t written_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace core
