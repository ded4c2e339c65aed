#include "capture/slab_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace capture {

namespace {
constexpr std::size_t kPoolSize = 8;
}

Slab SlabReader::TakeSlab(std::size_t size) {
  for (auto& [s, sz] : pool_) {
    // A count of 1 means only the pool holds it: every packet that used it is gone. The
    // fence orders our writes after the last reader's release of its reference.
    if (s != slab_ && sz >= size && s.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      slab_size_ = sz;
      return s;
    }
  }
  Slab s(new std::uint8_t[size]);
  if (pool_.size() >= kPoolSize) pool_.erase(pool_.begin());
  pool_.emplace_back(s, size);
  slab_size_ = size;
  return s;
}

bool SlabReader::Fill(std::size_t n) {
  if (eof_) return false;
  if (!slab_ || slab_size_ - pos_ < n) {
    // Move the unread tail to the front of a slab large enough for `n` bytes.
    std::size_t keep = end_ - pos_;
    Slab next = TakeSlab(std::max(kSlabSize, n));
    if (keep > 0) std::memcpy(next.get(), slab_.get() + pos_, keep);
    slab_ = std::move(next);
    pos_ = 0;
    end_ = keep;
  }
  while (end_ - pos_ < n) {
    if (before_read_) before_read_();
    std::ptrdiff_t r = in_.Read(slab_.get() + end_, slab_size_ - end_);
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(r);
  }
  return true;
}

bool SlabReader::Skip(std::size_t n) {
  while (n > 0) {
    std::size_t step = std::min(n, kSlabSize);
    if (!Ensure(step)) {
      pos_ = end_;
      return false;
    }
    Advance(step);
    n -= step;
  }
  return true;
}

}  // namespace capture
