// The fuzz input as a capture stream, read in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/byte_stream.h"

namespace fuzzing {

// Hands out at most `piece` bytes per read: a small piece makes records and blocks arrive in
// parts, as they may from a pipe. `like_a_file`: read as a disk file is (a gzip capture is
// then inflated ahead on a thread of its own).
class MemoryStream : public capture::ByteStream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size, std::size_t piece = SIZE_MAX, bool like_a_file = false)
      : data_(data), size_(size), piece_(piece), like_a_file_(like_a_file) {}
  bool ReadsWithoutWaiting() const override { return like_a_file_; }
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
    const std::size_t k = std::min({n, size_ - pos_, piece_});
    std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, piece_, pos_ = 0;
  bool like_a_file_;
};

}  // namespace fuzzing
