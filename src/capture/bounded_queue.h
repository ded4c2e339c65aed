// A bounded first-in first-out queue with one producer and one consumer.
//
// The producer waits while the queue holds `capacity` items and closes the queue after
// its last item; the consumer takes items in batches (one lock per batch) and sees the
// end once the queue is closed and empty. Nothing is dropped or reordered.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace capture {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the queue is full. Pushing after Close() is a programming error.
  void Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    if (items_.size() == 1) not_empty_.notify_one();
  }

  // Moves every item of `batch` in, in order, waiting for room as needed; empties `batch`.
  void PushBatch(std::vector<T>& batch) {
    std::size_t i = 0;
    while (i < batch.size()) {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return items_.size() < capacity_; });
      bool was_empty = items_.empty();
      while (i < batch.size() && items_.size() < capacity_) items_.push_back(std::move(batch[i++]));
      if (was_empty) not_empty_.notify_one();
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
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    bool was_full = items_.size() >= capacity_;
    std::size_t n = std::min(max_items, items_.size());
    for (std::size_t k = 0; k < n; ++k) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (was_full) not_full_.notify_one();
    return true;
  }

  // Takes one item; false once the queue is closed and empty.
  bool Pop(T& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    bool was_full = items_.size() >= capacity_;
    out = std::move(items_.front());
    items_.pop_front();
    if (was_full) not_full_.notify_one();
    return true;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace capture
