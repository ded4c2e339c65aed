/*
 * Replays bytes already taken from a stream's start ahead of the rest of that stream, and reads a
 * stream until a given count is in or it ends.
 */
#include "capture/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace capture {

std::ptrdiff_t PrefixedStream::Read(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return 0;
  if (prefix_pos_ < prefix_.size()) {
    // A call returns prefix bytes only, never prefix and rest together: with 4 prefix bytes left
    // and n = 10, it returns 4.
    std::size_t k = std::min(n, prefix_.size() - prefix_pos_);
    std::memcpy(dst, prefix_.data() + prefix_pos_, k);
    prefix_pos_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }
  return Took(rest_->Read(dst, n));
}

std::ptrdiff_t PrefixedStream::Took(std::ptrdiff_t r) {
  if (r < 0) error_ = rest_->error();
  if (r == 0) cut_short_ = rest_->cut_short();
  return r;
}

std::ptrdiff_t ReadFull(ByteStream& in, std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::ptrdiff_t r = in.Read(dst + got, n - got);
    // A failure returns -1 even when earlier reads had already filled part of dst.
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace capture
