#include "capture/slab_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "capture/mapped_window.h"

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

void SlabReader::StartMapping() {
  map_tried_ = true;
  ByteStream::FileSpan at;
  if (!in_.FileAt(&at)) return;
  // The unread bytes of the slab are the file's just before its read position.
  file_ = at;
  slab_offset_ = at.offset - static_cast<std::int64_t>(end_);
  mapped_to_ = at.offset;
  mapped_ = true;
}

void SlabReader::StopMapping(std::int64_t at) {
  mapped_ = false;
  slab_.reset();
  slab_size_ = pos_ = end_ = 0;
  if (::lseek(file_.fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at)) eof_ = true;
}

bool SlabReader::FillMapped(std::size_t n) {
  const std::int64_t at = slab_offset_ + static_cast<std::int64_t>(pos_);  // file offset of the cursor
  // As a read would: the end once the interrupt is triggered.
  if (file_.interrupt != nullptr && file_.interrupt->triggered()) {
    eof_ = true;
    return false;
  }
  struct stat st;
  if (::fstat(file_.fd, &st) != 0 || st.st_size < file_.size_at_open || st.st_size < mapped_to_) {
    // Shorter than when it was opened, or than a window mapped before: the file changed while it
    // was read. Reading from the cursor reports it (or the error fstat met).
    StopMapping(at);
    return false;
  }
  const std::int64_t page = static_cast<std::int64_t>(PageSize());
  const std::int64_t start = at - at % page;
  const std::int64_t want = std::max<std::int64_t>(kWindowSize, static_cast<std::int64_t>(n));
  const std::int64_t stop = std::min<std::int64_t>(st.st_size, at + want);
  if (stop == at) {
    // Nothing beyond the cursor: the end of the input.
    end_ = pos_;
    eof_ = true;
    return false;
  }
  const auto len = static_cast<std::size_t>(stop - start);
  const std::uint8_t* base = MapWindow(file_.fd, start, len);
  if (base == nullptr) {
    StopMapping(at);  // reading goes on from the cursor, into slabs of its own
    return false;
  }
  slab_ = Slab(const_cast<std::uint8_t*>(base), [len](std::uint8_t* p) { UnmapWindow(p, len); });
  slab_size_ = len;
  slab_offset_ = start;
  mapped_to_ = std::max(mapped_to_, stop);
  pos_ = static_cast<std::size_t>(at - start);
  end_ = len;
  if (end_ - pos_ >= n) return true;
  eof_ = true;
  return false;
}

bool SlabReader::Fill(std::size_t n) {
  if (eof_) return false;
  if (!map_tried_ && slab_) StartMapping();
  if (mapped_) {
    if (FillMapped(n)) return true;
    if (mapped_ || eof_) return false;
  }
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
