// The gzip decompressor the capture opener puts in front of a compressed capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/byte_stream.h"

namespace capture {

// Decompresses a gzip stream (RFC 1952). Members that follow one another are read as one
// stream, as gzip itself does when it decompresses concatenated files. After the last member
// only zero bytes may follow, to the end of the input: they are the padding that tapes and block
// devices leave, and end the stream cleanly. Any other byte there, one or many, is damage
// ("gzip: invalid header"); bytes that begin a member header and then end are a member cut
// short, like an input that ends inside a member's data.
//
// Inflating costs more than the rest of reading the capture: when the input never waits (a
// file), it is inflated ahead on a thread of its own ("flowsift-gunzip"), some megabytes ahead
// of the reader.
class GzipStream : public ByteStream {
 public:
  explicit GzipStream(std::unique_ptr<ByteStream> in);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Reads the first member's header. On failure returns false and sets `error` to
  // "gzip: invalid header", "unexpected EOF" or the underlying read error.
  bool Open(std::string& error);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;

 private:
  std::unique_ptr<ByteStream> in_;      // until Open
  std::unique_ptr<ByteStream> source_;  // after Open: the inflater, or a read-ahead over it
};

}  // namespace capture
