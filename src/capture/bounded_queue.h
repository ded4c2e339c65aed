// A bounded first-in first-out queue with one producer and one consumer at a time.
//
// The producer waits while the queue holds `capacity` items and closes the queue after
// its last item; the consumer takes items one at a time or in batches (one lock per batch) and
// sees the end once the queue is closed and empty. Nothing is dropped or reordered. The items
// live in a ring allocated once, so passing an item through costs no allocation.
//
// A producer that found the queue full sleeps until it is half empty, and each side is woken
// only when the other one actually sleeps: when one side is much faster than the other, the
// threads change hands once per half queue instead of once per batch.
//
// Each side keeps a single waiting flag, so at most one thread may wait on a side: several
// threads may take from the queue (as the saver's threads do) only when they take turns under
// a lock of their own, and likewise for putting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace capture {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        low_water_(capacity_ / 2),
        ring_(std::allocator<T>().allocate(capacity_)) {}
  ~BoundedQueue() {
    while (size_ > 0) PopFront();
    std::allocator<T>().deallocate(ring_, capacity_);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the queue is full. Pushing after Close() is a programming error.
  void Push(T item) {
    std::unique_lock lock(mu_);
    WaitForRoom(lock);
    PushBack(std::move(item));
    if (consumer_waiting_) not_empty_.notify_one();
  }

  // Moves every item of `batch` in, in order, waiting for room as needed; empties `batch`.
  void PushBatch(std::vector<T>& batch) {
    std::size_t i = 0;
    while (i < batch.size()) {
      std::unique_lock lock(mu_);
      WaitForRoom(lock);
      while (i < batch.size() && size_ < capacity_) PushBack(std::move(batch[i++]));
      if (consumer_waiting_) not_empty_.notify_one();
    }
    batch.clear();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // Appends up to `max_items` items to `out`, waiting while the queue is empty and open.
  // Returns false once the queue is closed and empty (nothing appended).
  bool PopBatch(std::vector<T>& out, std::size_t max_items) {
    std::unique_lock lock(mu_);
    WaitForItems(lock);
    if (size_ == 0) return false;
    std::size_t n = std::min(max_items, size_);
    for (std::size_t k = 0; k < n; ++k) {
      out.push_back(std::move(ring_[head_]));
      PopFront();
    }
    WakeProducer();
    return true;
  }

  // Takes one item; false once the queue is closed and empty.
  bool Pop(T& out) {
    std::unique_lock lock(mu_);
    WaitForItems(lock);
    if (size_ == 0) return false;
    out = std::move(ring_[head_]);
    PopFront();
    WakeProducer();
    return true;
  }

 private:
  void WaitForRoom(std::unique_lock<std::mutex>& lock) {
    if (size_ < capacity_) return;
    producer_waiting_ = true;
    not_full_.wait(lock, [&] { return size_ <= low_water_; });
    producer_waiting_ = false;
  }
  void WaitForItems(std::unique_lock<std::mutex>& lock) {
    if (size_ > 0 || closed_) return;
    consumer_waiting_ = true;
    not_empty_.wait(lock, [&] { return size_ > 0 || closed_; });
    consumer_waiting_ = false;
  }
  void WakeProducer() {
    if (producer_waiting_ && size_ <= low_water_) not_full_.notify_one();
  }
  void PushBack(T&& item) {
    std::size_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    std::construct_at(ring_ + tail, std::move(item));
    ++size_;
  }
  void PopFront() {
    std::destroy_at(ring_ + head_);
    if (++head_ == capacity_) head_ = 0;
    --size_;
  }

  const std::size_t capacity_;
  const std::size_t low_water_;
  T* ring_;
  std::size_t head_ = 0, size_ = 0;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  bool closed_ = false;
  bool producer_waiting_ = false, consumer_waiting_ = false;
};

}  // namespace capture
