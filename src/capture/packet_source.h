// The packet source: a reader thread that reads the capture's records into packet batches and
// a bounded queue that hands them to the caller in capture order, about 1000 packets at most.
//
// Threads: the reader thread owns the reader, the batch it fills and the failure text until it
// closes the queue; the caller (one consumer thread) owns each batch it has taken until it
// gives it back with Recycle(), from any thread. The emptied batches come back to the reader
// so that their vectors are filled again instead of allocated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/stage.h"
#include "base/thread_annotations.h"
#include "capture/packet.h"
#include "capture/packet_batch.h"
#include "capture/record_reader.h"

namespace capture {

class PacketSource {
 public:
  static constexpr std::size_t kBatchPackets = 250;
  static constexpr std::size_t kQueueCapacity = 1000;  // packets: kQueueCapacity / kBatchPackets batches

  explicit PacketSource(std::unique_ptr<RecordReader> reader);
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;
  // Stops and joins the reader thread even if the input was not read to the end.
  ~PacketSource();

  // Starts the reader thread on the first call; waits while no packet is ready; replaces `out`
  // (which should be empty: a batch that is not is just dropped) with the next batch, at most
  // kBatchPackets packets in capture order. False at the end of the input.
  bool PopBatch(PacketBatch& out);
  // Hands an emptied batch (packets and slab references dropped here) back for reuse.
  void Recycle(PacketBatch&& batch);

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
  PacketBatch TakeFree();

  std::unique_ptr<RecordReader> reader_;
  base::BoundedQueue<PacketBatch> queue_{kQueueCapacity / kBatchPackets};
  PacketBatch pending_;                 // reader thread only: packets not yet queued
  std::string failure_;                 // written by the reader thread before it closes the queue
  CutShort cut_short_ = CutShort::kNo;  // likewise
  std::atomic<std::uint64_t> records_read_{0};
  std::atomic<bool> stop_{false};
  base::StageThread thread_;
  bool started_ = false;  // consumer thread only

  // Emptied batches kept for reuse, back to the reader; the queue and the consumer hold a few
  // more at a time.
  static constexpr std::size_t kFreeBatches = 16;
  base::BoundedQueue<PacketBatch> free_{kFreeBatches};
};

}  // namespace capture
