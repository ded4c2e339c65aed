// The packet source: a reader thread that reads the capture's records into packets and a
// bounded queue of 1000 packets that hands them to the caller in capture order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/bounded_queue.h"
#include "capture/packet.h"
#include "capture/record_reader.h"

namespace capture {

class PacketSource {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;

  explicit PacketSource(std::unique_ptr<RecordReader> reader);
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;
  // Stops and joins the reader thread even if the input was not read to the end.
  ~PacketSource();

  // Starts the reader thread on the first call; waits while no packet is ready; appends up
  // to `max_items` packets in capture order. False at the end of the input.
  bool PopBatch(std::vector<Packet>& out, std::size_t max_items);
  // Packet records read whole so far (delivered or not); final once PopBatch has returned false.
  std::uint64_t RecordsRead() const { return records_read_.load(std::memory_order_acquire); }
  // Why the packet stream ended early (RecordReader::failure), empty when the input just
  // ended. Valid once PopBatch has returned false.
  const std::string& ReadFailure() const { return failure_; }
  // Whether the input ended part-way through a record, block or compressed data
  // (RecordReader::cut_short). Valid once PopBatch has returned false.
  CutShort ReadCutShort() const { return cut_short_; }

 private:
  void Run();
  void Flush();

  std::unique_ptr<RecordReader> reader_;
  BoundedQueue<Packet> queue_{kQueueCapacity};
  std::vector<Packet> pending_;         // reader thread only: packets not yet queued
  std::string failure_;                 // written by the reader thread before it closes the queue
  CutShort cut_short_ = CutShort::kNo;  // likewise
  std::atomic<std::uint64_t> records_read_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
};

}  // namespace capture
