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

// Where an input that ended early without failing stopped: inside a record (classic pcap), a
// block (pcapng), or inside its compressed data between two records.
enum class CutShort { kNo, kInsideRecord, kInsideBlock, kInsideCompressedData };

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // Next delivered packet; false once the packet stream has ended. The packet borrows its
  // bytes from slabs().slab(), the slab at the cursor: they stay put while that slab is
  // referenced, else only until the next call. Records that cannot be
  // delivered are skipped; a read error or damage that cannot be stepped over ends the
  // stream there, and failure() then tells why.
  virtual bool Next(Packet& out) = 0;
  // Packet records read whole so far, delivered or not.
  std::uint64_t records_read() const { return records_read_; }
  // Why the packet stream stopped early ("flate: corrupt input before offset 812", "read
  // /x/y: input/output error", ...); empty while it runs and when the input simply ended,
  // also inside a record, which is how an interrupted capture ends.
  const std::string& failure() const { return failure_; }
  // Whether the input ended part-way (an interrupted or truncated capture); kNo while the
  // stream runs, when it ended between records and when it failed.
  CutShort cut_short() const {
    if (!failure_.empty()) return CutShort::kNo;
    if (cut_short_ != CutShort::kNo) return cut_short_;
    return in_->cut_short() ? CutShort::kInsideCompressedData : CutShort::kNo;
  }
  SlabReader& slabs() { return *slabs_; }

 protected:
  RecordReader(std::unique_ptr<ByteStream> in) : in_(std::move(in)), slabs_(std::make_unique<SlabReader>(*in_)) {}
  std::unique_ptr<ByteStream> in_;
  std::unique_ptr<SlabReader> slabs_;
  // Ends the packet stream: with the stream's error when the input failed, quietly when it
  // ended. Always false, for `return End();`.
  bool End() {
    if (failure_.empty()) failure_ = slabs_->error();
    return false;
  }
  // Ends the packet stream where the input ended inside a record or block.
  bool EndInside(CutShort where) {
    cut_short_ = where;
    return End();
  }
  // Ends the packet stream on damage the reader cannot step over.
  bool Fail(std::string cause) {
    failure_ = std::move(cause);
    return false;
  }

  std::uint64_t records_read_ = 0;
  std::string failure_;
  CutShort cut_short_ = CutShort::kNo;
};

// Recognises the capture's format by its first bytes and opens the reader for it: an input
// that starts with the gzip signature 1F 8B is decompressed first, and the format is then told
// by the first decompressed bytes: 0A 0D 0D 0A is pcapng, anything else classic pcap. On
// failure returns nullptr and sets `error` to the whole text: "failed to read magic bytes:
// EOF", "failed to open pcap: Unknown magic 4030201", "failed to open pcap: gzip: invalid
// header" (a gzip stream that fails before its format is known), "failed to open pcapng:
// Wrong byte order value in Section Header", ...
std::unique_ptr<RecordReader> OpenCapture(std::unique_ptr<ByteStream> in, std::string& error);

// The readers of each format, on a stream that starts at the format's first byte. On failure
// they return nullptr and set `error` to the reader's own text ("Unknown magic 1234", "EOF",
// "A section must have an interface before a packet block", ...).
std::unique_ptr<RecordReader> OpenPcap(std::unique_ptr<ByteStream> in, std::string& error);
std::unique_ptr<RecordReader> OpenPcapng(std::unique_ptr<ByteStream> in, std::string& error);

}  // namespace capture
