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
  mapped_ = true;
}

bool SlabReader::FillMapped(std::size_t n) {
  const std::int64_t at = slab_offset_ + static_cast<std::int64_t>(pos_);  // file offset of the cursor
  // As a read would: the end once the interrupt is triggered.
  if (file_.interrupt != nullptr && file_.interrupt->triggered()) {
    eof_ = true;
    return false;
  }
  struct stat st;
  const std::int64_t page = static_cast<std::int64_t>(PageSize());
  const std::int64_t start = at - at % page;
  if (::fstat(file_.fd, &st) == 0 && st.st_size >= at) {
    const std::int64_t want = std::max<std::int64_t>(kWindowSize, static_cast<std::int64_t>(n));
    const std::int64_t stop = std::min<std::int64_t>(st.st_size, at + want);
    const auto len = static_cast<std::size_t>(stop - start);
    if (stop == at) {
      // Nothing beyond the cursor: the end of the input.
      end_ = pos_;
      eof_ = true;
      return false;
    }
    if (const std::uint8_t* base = MapWindow(file_.fd, start, len)) {
      slab_ = Slab(const_cast<std::uint8_t*>(base), [len](std::uint8_t* p) { UnmapWindow(p, len); });
      slab_size_ = len;
      slab_offset_ = start;
      pos_ = static_cast<std::size_t>(at - start);
      end_ = len;
      if (end_ - pos_ >= n) return true;
      eof_ = true;
      return false;
    }
  }
  // Reading goes on from the cursor, into slabs of its own.
  mapped_ = false;
  slab_.reset();
  slab_size_ = pos_ = end_ = 0;
  if (::lseek(file_.fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at)) {
    eof_ = true;
  }
  return false;
}

bool SlabReader::Fill(std::size_t n) {
  if (eof_) return false;
  if (!map_tried_ && slab_) StartMapping();
  if (mapped_) {
    if (FillMapped(n)) return true;
    if (mapped_ || eof_) return false;
  }
  if (in_.HandsOverPieces()) return FillFromPieces(n);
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

bool SlabReader::FillFromPieces(std::size_t n) {
  while (end_ - pos_ < n) {
    if (before_read_) before_read_();
    ByteStream::Piece piece;
    const std::ptrdiff_t r = in_.ReadPiece(piece);
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    const std::size_t got = static_cast<std::size_t>(r);
    const std::size_t keep = end_ - pos_;
    if (keep <= piece.begin) {
      // The common case: the piece becomes the slab, the part of a record before it joined on
      // in front.
      if (keep > 0) std::memcpy(piece.slab.get() + piece.begin - keep, slab_.get() + pos_, keep);
      slab_ = std::move(piece.slab);
      slab_size_ = piece.begin + got;
      pos_ = piece.begin - keep;
      end_ = slab_size_;
      slab_is_piece_ = true;
      continue;
    }
    // More is unread than the room holds (a record larger than it): gathered in a slab of
    // our own.
    if (slab_is_piece_ || slab_size_ - end_ < got) {
      Slab next = TakeSlab(std::max({kSlabSize, n, keep + got}));
      std::memcpy(next.get(), slab_.get() + pos_, keep);
      slab_ = std::move(next);
      pos_ = 0;
      end_ = keep;
      slab_is_piece_ = false;
    }
    std::memcpy(slab_.get() + end_, piece.slab.get() + piece.begin, got);
    end_ += got;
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
