// The two capture formats behind one interface: a reader yields the capture's packets in
// file order until its packet stream ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/byte_stream.h"
#include "capture/packet.h"
#include "capture/slab_reader.h"

namespace capture {

// Records larger than this end the packet stream, as a file cut short there would: no
// input can make the reader allocate without bound.
inline constexpr std::uint32_t kMaxRecordBytes = 256u << 20;

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // Next delivered packet; false once the packet stream has ended. Never fails otherwise:
  // records that cannot be delivered are skipped, damage that cannot be stepped over ends
  // the stream as the end of the input does.
  virtual bool Next(Packet& out) = 0;
  // Packet records read whole so far, delivered or not.
  std::uint64_t records_read() const { return records_read_; }
  SlabReader& slabs() { return *slabs_; }

 protected:
  RecordReader(std::unique_ptr<ByteStream> in)
      : in_(std::move(in)), slabs_(std::make_unique<SlabReader>(*in_)) {}
  std::unique_ptr<ByteStream> in_;
  std::unique_ptr<SlabReader> slabs_;
  std::uint64_t records_read_ = 0;
};

// Classic pcap, plain or gzip-compressed (chosen by the stream's first two bytes). On failure
// returns nullptr and sets `error` ("Unknown magic a0d0d0a", "EOF", "gzip: invalid header", ...).
std::unique_ptr<RecordReader> OpenPcap(std::unique_ptr<ByteStream> in, std::string& error);

// pcapng. On failure returns nullptr and sets `error` ("Wrong byte order value in Section
// Header", "A section must have an interface before a packet block", "EOF", ...).
std::unique_ptr<RecordReader> OpenPcapng(std::unique_ptr<ByteStream> in, std::string& error);

}  // namespace capture
