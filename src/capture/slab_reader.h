// Reads a byte stream in large blocks into shared slabs, so that records can be handed out
// in place: a packet keeps the slab its bytes lie in alive, and no slab is written again
// while a packet still refers to it. A regular file is mapped instead, a window at a time,
// each window a slab of its own that is unmapped when the last reference goes: its records
// are handed out where the page cache holds them, without a copy. Each window is bounded by
// the file's size when it is mapped, so a file that grows is read to its new end. A file that
// is shorter than it was when it was opened, or than a window mapped before, changed while it
// was read: reading goes back to read() from the cursor, which reports that failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/byte_stream.h"

namespace capture {

class SlabReader {
 public:
  static constexpr std::size_t kSlabSize = 1 << 20;
  // Bytes of a mapped file made available at a time (more when a record needs it).
  static constexpr std::size_t kWindowSize = 4 << 20;

  explicit SlabReader(ByteStream& in) : in_(in) {}

  // Called before every read from the stream, which may block (a pipe); the packet source
  // hands over the packets it holds so that nothing waits behind a slow writer.
  void SetBeforeRead(std::function<void()> f) { before_read_ = std::move(f); }

  // Makes at least `n` bytes available at the cursor, in one piece. False when the stream
  // ends (or fails) first; available() then tells how many there are.
  bool Ensure(std::size_t n) {
    if (end_ - pos_ >= n) return true;
    return Fill(n);
  }
  std::size_t available() const { return end_ - pos_; }
  const std::uint8_t* cursor() const { return slab_.get() + pos_; }
  void Advance(std::size_t n) { pos_ += n; }
  // Skips `n` bytes, which need not fit in memory at once. False if the stream ends first.
  bool Skip(std::size_t n);
  // The slab the bytes at the cursor lie in.
  const Slab& slab() const { return slab_; }
  // The stream's failure text, empty when it just ended.
  const std::string& error() const { return in_.error(); }

 private:
  bool Fill(std::size_t n);
  Slab TakeSlab(std::size_t size);
  // The mapped form of Fill. When mapping fails, or the file shrank, it goes back to reading,
  // from the cursor on, and returns false with mapped_ cleared.
  bool FillMapped(std::size_t n);
  void StartMapping();
  // Leaves mapping: reading goes on from file offset `at`.
  void StopMapping(std::int64_t at);

  ByteStream& in_;
  std::function<void()> before_read_;
  Slab slab_;
  std::size_t slab_size_ = 0;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  // Recently used slabs; one that no packet refers to any more is written again instead of
  // allocating, which keeps the memory warm.
  std::vector<std::pair<Slab, std::size_t>> pool_;

  // Mapped input: tried once the stream's first bytes are read; the file, the file offset of
  // the slab's first byte, and the furthest end of a window mapped so far.
  bool map_tried_ = false;
  bool mapped_ = false;
  ByteStream::FileSpan file_;
  std::int64_t slab_offset_ = 0;
  std::int64_t mapped_to_ = 0;
};

}  // namespace capture
