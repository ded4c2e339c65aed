#include "capture/packet_source.h"

#include <pthread.h>

#include "capture/record_reader.h"

namespace capture {

namespace {
// Packets are queued in small batches (one lock per batch); a batch is also handed over
// before every read that may block, so a slow writer on a pipe holds nothing back.
constexpr std::size_t kHandOverBatch = 256;
}  // namespace

PacketSource::PacketSource(std::unique_ptr<RecordReader> reader) : reader_(std::move(reader)) {
  pending_.reserve(kHandOverBatch);
}

PacketSource::~PacketSource() {
  if (!started_) return;
  stop_.store(true, std::memory_order_release);
  // The reader may wait for room in the queue: take packets until it has closed the queue.
  std::vector<Packet> drain;
  while (queue_.PopBatch(drain, kQueueCapacity)) drain.clear();
  thread_.join();
}

void PacketSource::Flush() {
  records_read_.store(reader_->records_read(), std::memory_order_release);
  if (!pending_.empty()) queue_.PushBatch(pending_);
}

void PacketSource::Run() {
  reader_->slabs().SetBeforeRead([this] { Flush(); });
  Packet p;
  while (!stop_.load(std::memory_order_acquire) && reader_->Next(p)) {
    pending_.push_back(std::move(p));
    if (pending_.size() >= kHandOverBatch) Flush();
  }
  Flush();
  pending_.clear();
  failure_ = reader_->failure();  // closing the queue publishes both to the consumer
  cut_short_ = reader_->cut_short();
  queue_.Close();
}

bool PacketSource::PopBatch(std::vector<Packet>& out, std::size_t max_items) {
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "flowsift-reader");
      Run();
    });
  }
  if (!queue_.PopBatch(out, max_items == 0 ? 1 : max_items)) {
    return false;
  }
  return true;
}

}  // namespace capture
