#include "capture/packet_source.h"

#include "capture/record_reader.h"

namespace capture {

PacketSource::PacketSource(std::unique_ptr<RecordReader> reader) : reader_(std::move(reader)) {
  pending_.packets.reserve(kBatchPackets);
}

PacketSource::~PacketSource() {
  if (!started_) return;
  stop_.store(true, std::memory_order_release);
  // The reader may wait for room in the queue: take batches until it has closed the queue.
  PacketBatch drain;
  while (queue_.Pop(drain)) drain.Clear();
  thread_.Join();
}

PacketBatch PacketSource::TakeFree() {
  PacketBatch b;
  if (free_.TryPop(b)) return b;
  b.packets.reserve(kBatchPackets);
  return b;
}

void PacketSource::Recycle(PacketBatch&& batch) {
  batch.Clear();
  free_.TryPush(batch);  // beyond kFreeBatches it is dropped here
}

// Hands over what is pending; also called before every read that may block, so that a slow
// writer on a pipe holds nothing back.
void PacketSource::Flush() {
  records_read_.store(reader_->records_read(), std::memory_order_release);
  if (pending_.empty()) return;
  queue_.Push(std::move(pending_));
  pending_ = TakeFree();
}

void PacketSource::Run() {
  SlabReader& slabs = reader_->slabs();
  slabs.SetBeforeRead([this] { Flush(); });
  Packet p;
  while (!stop_.load(std::memory_order_acquire) && reader_->Next(p)) {
    pending_.Add(std::move(p), slabs.slab());
    if (pending_.size() >= kBatchPackets) Flush();
  }
  Flush();
  pending_.Clear();
  failure_ = reader_->failure();  // closing the queue publishes both to the consumer
  cut_short_ = reader_->cut_short();
  queue_.Close();
}

bool PacketSource::PopBatch(PacketBatch& out) {
  if (!started_) {
    started_ = true;
    thread_ = base::StageThread("flowsift-reader", [this] { Run(); });
  }
  return queue_.Pop(out);
}

}  // namespace capture
