// A bounded first-in first-out queue with one producer and one consumer at a time.
//
// The producer waits while the queue holds `capacity` items (or, with TryPush, gives up) and
// closes the queue after its last item; the consumer takes items one at a time (with TryPop,
// only when one is there) and sees the end once the queue is closed and empty. Nothing is dropped or reordered. The
// items live in a ring allocated once, so passing an item through costs no allocation.
//
// Threads: the ring, the counts and the flags belong to the mutex; an item belongs to the
// producer until Push returns and to the consumer once a pop has moved it out. capacity() is
// fixed.
//
// A producer that found the queue full sleeps until it is half empty, and each side is woken
// only when the other one actually sleeps: when one side is much faster than the other, the
// threads change hands once per half queue instead of once per item.
//
// Each side keeps a single waiting flag, so at most one thread may wait on a side: several
// threads may take from the queue (as the saver's threads do) only when they take turns under
// a lock of their own, and likewise for putting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"

namespace base {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        low_water_(capacity_ / 2),
        ring_(std::allocator<T>().allocate(capacity_)) {}
  ~BoundedQueue() {
    MutexLock lock(mu_);
    while (size_ > 0) PopFront();
    std::allocator<T>().deallocate(ring_, capacity_);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the queue is full. Pushing after Close() is a programming error.
  void Push(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    WaitForRoom(lock);
    PushBack(std::move(item));
    WakeConsumer();
  }

  // Moves `item` in unless the queue is full; never waits. True when it went in (`item` is then
  // moved from).
  bool TryPush(T& item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (size_ >= capacity_) return false;
    PushBack(std::move(item));
    WakeConsumer();
    return true;
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // Takes one item; false once the queue is closed and empty.
  bool Pop(T& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    WaitForItems(lock);
    return PopOne(out);
  }

  // Takes one item if one is there; never waits.
  bool TryPop(T& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return PopOne(out);
  }

 private:
  bool PopOne(T& out) REQUIRES(mu_) {
    if (size_ == 0) return false;
    out = std::move(ring_[head_]);
    PopFront();
    WakeProducer();
    return true;
  }
  void WaitForRoom(MutexLock& lock) REQUIRES(mu_) {
    if (size_ < capacity_) return;
    producer_waiting_ = true;
    while (size_ > low_water_) lock.Wait(not_full_);
    producer_waiting_ = false;
  }
  void WaitForItems(MutexLock& lock) REQUIRES(mu_) {
    if (size_ > 0 || closed_) return;
    consumer_waiting_ = true;
    while (size_ == 0 && !closed_) lock.Wait(not_empty_);
    consumer_waiting_ = false;
  }
  void WakeConsumer() REQUIRES(mu_) {
    if (consumer_waiting_) not_empty_.notify_one();
  }
  void WakeProducer() REQUIRES(mu_) {
    if (producer_waiting_ && size_ <= low_water_) not_full_.notify_one();
  }
  void PushBack(T&& item) REQUIRES(mu_) {
    std::size_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    std::construct_at(ring_ + tail, std::move(item));
    ++size_;
  }
  void PopFront() REQUIRES(mu_) {
    std::destroy_at(ring_ + head_);
    if (++head_ == capacity_) head_ = 0;
    --size_;
  }

  const std::size_t capacity_;
  const std::size_t low_water_;
  Mutex mu_;
  T* const ring_ PT_GUARDED_BY(mu_);
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t size_ GUARDED_BY(mu_) = 0;
  std::condition_variable not_full_, not_empty_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool producer_waiting_ GUARDED_BY(mu_) = false;
  bool consumer_waiting_ GUARDED_BY(mu_) = false;
};

}  // namespace base
