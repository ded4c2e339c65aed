// A read position inside a bounded run of bytes, for everything that walks what a capture
// holds: the capture files' own headers, blocks and options, and the TLS, QUIC and DNS
// messages inside packets. Every read checks the bytes that are left and fails without
// reading when they are too few, and a length-prefixed block becomes a cursor of its own,
// so nothing inside the block can be read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/byte_order.h"

namespace capture {

// Where a cursor's byte order comes from. An order known when the code is compiled costs
// nothing: network protocols are big-endian whatever the capture, and a capture reader that
// has looked at its file's order can pick the matching code once for a whole run of fields.
template <ByteOrder O>
struct FixedByteOrder {
  static constexpr ByteOrder value() { return O; }
};
// A capture file's header chooses the order of the file's own fields; the cursor carries it.
struct FileByteOrder {
  FileByteOrder(ByteOrder o = ByteOrder::kBig) : order(o) {}  // implicit: a cursor is made with a ByteOrder
  ByteOrder value() const { return order; }
  ByteOrder order;
};

// A view, never an owner: the bytes must outlive the cursor and every block taken from it.
// Copying a cursor is cheap and gives an independent position over the same bytes.
//
// Multi-byte values are read in the cursor's byte order. Each reader returns true after
// storing the value and moving past its bytes; when the bytes are not all there it returns
// false, stores 0 (or an empty view), reads nothing and leaves the cursor where it was.
template <class Order>
class BasicByteCursor {
 public:
  using Bytes = std::span<const std::uint8_t>;

  BasicByteCursor() = default;
  explicit BasicByteCursor(Bytes bytes, Order order = Order())
      : begin_(bytes.data()), pos_(bytes.data()), end_(bytes.data() + bytes.size()), order_(order) {}

  ByteOrder order() const { return order_.value(); }
  // Bytes not read yet.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  bool empty() const { return pos_ == end_; }
  // Where the cursor stands, counted from the first byte of the span it was made over (for a
  // block: from the block's first byte).
  std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
  // The bytes not read yet, as a view.
  Bytes rest() const { return {pos_, remaining()}; }

  bool Read8(std::uint8_t* v) {
    if (remaining() < 1) return Fail(v);
    *v = *pos_++;
    return true;
  }
  bool Read16(std::uint16_t* v) {
    if (remaining() < 2) return Fail(v);
    *v = Load16(pos_, order_.value());
    pos_ += 2;
    return true;
  }
  bool Read24(std::uint32_t* v) {
    if (remaining() < 3) return Fail(v);
    *v = Load24(pos_, order_.value());
    pos_ += 3;
    return true;
  }
  bool Read32(std::uint32_t* v) {
    if (remaining() < 4) return Fail(v);
    *v = Load32(pos_, order_.value());
    pos_ += 4;
    return true;
  }
  bool Read64(std::uint64_t* v) {
    if (remaining() < 8) return Fail(v);
    *v = Load64(pos_, order_.value());
    pos_ += 8;
    return true;
  }

  // Moves past `n` bytes.
  bool Skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // The next `n` bytes as a view, moving past them.
  bool ReadBytes(std::size_t n, Bytes* out) {
    if (remaining() < n) {
      *out = {};
      return false;
    }
    *out = {pos_, n};
    pos_ += n;
    return true;
  }

  // A block of the wire's usual shape: a length of `lengthBytes` bytes (1, 2 or 3), then that
  // many bytes. On success `*block` is a cursor over exactly those bytes and this cursor
  // stands after them. Fails, with nothing read, when the length itself or the bytes it
  // declares run past the end of this cursor: a declared length is trusted only as far as
  // the bytes present bear it out. A caller that tolerates such a block tells the two
  // outcomes apart by this result.
  bool ReadBlock(int lengthBytes, BasicByteCursor* block) {
    BasicByteCursor at = *this;
    std::size_t len = 0;
    bool ok = false;
    switch (lengthBytes) {
      case 1: {
        std::uint8_t v;
        ok = at.Read8(&v);
        len = v;
        break;
      }
      case 2: {
        std::uint16_t v;
        ok = at.Read16(&v);
        len = v;
        break;
      }
      case 3: {
        std::uint32_t v;
        ok = at.Read24(&v);
        len = v;
        break;
      }
      default: break;
    }
    Bytes body;
    if (!ok || !at.ReadBytes(len, &body)) {
      *block = BasicByteCursor();
      return false;
    }
    *block = BasicByteCursor(body, order_);
    *this = at;
    return true;
  }

  // Re-seats the cursor `off` bytes from the first byte of its span (DNS compression
  // pointers name absolute offsets in the message). An offset past the end leaves the
  // cursor at the end, with nothing left to read, and returns false: the next read fails,
  // as reading at that offset would.
  bool Seek(std::size_t off) {
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    if (off > size) {
      pos_ = end_;
      return false;
    }
    pos_ = begin_ + off;
    return true;
  }

 private:
  template <typename T>
  static bool Fail(T* v) {
    *v = 0;
    return false;
  }

  const std::uint8_t* begin_ = nullptr;  // first byte of the span; Seek and offset count from it
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  [[no_unique_address]] Order order_;
};

// Network protocols: TLS, QUIC, DNS.
using ByteCursor = BasicByteCursor<FixedByteOrder<ByteOrder::kBig>>;
// A capture file's own headers, blocks and options.
using FileByteCursor = BasicByteCursor<FileByteOrder>;

}  // namespace capture
