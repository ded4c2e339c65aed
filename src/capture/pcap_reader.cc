// Classic pcap: a 24-byte file header, then records of a 16-byte header and the data.
#include <cstdio>
#include <string>
#include <utility>

#include "capture/byte_cursor.h"
#include "capture/record_reader.h"
#include "capture/signatures.h"

namespace capture {

namespace {

constexpr std::size_t kFileHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;

struct RecordHeader {
  std::uint32_t sec = 0, frac = 0, caplen = 0, origlen = 0;
};

bool ReadRecordHeader(FileByteCursor h, RecordHeader* r) {
  return h.Read32(&r->sec) && h.Read32(&r->frac) && h.Read32(&r->caplen) && h.Read32(&r->origlen);
}

class PcapReader : public RecordReader {
 public:
  explicit PcapReader(std::unique_ptr<ByteStream> in) : RecordReader(std::move(in)) {}

  bool Open(std::string& error) {
    SlabReader& s = *slabs_;
    if (!s.Ensure(kFileHeaderBytes)) {
      if (!s.error().empty()) error = s.error();
      else error = s.available() == 0 ? "EOF" : "unexpected EOF";
      return false;
    }
    FileByteCursor h({s.cursor(), kFileHeaderBytes}, ByteOrder::kLittle);
    std::uint32_t magic = 0;
    if (!h.Read32(&magic)) {
      error = "unexpected EOF";
      return false;
    }
    // The magic read little-endian tells the file's byte order and its timestamp unit.
    switch (magic) {
      case kPcapMagicMicro:
        order_ = ByteOrder::kLittle;
        nano_ = false;
        break;
      case kPcapMagicMicroSwapped:
        order_ = ByteOrder::kBig;
        nano_ = false;
        break;
      case kPcapMagicNano:
        order_ = ByteOrder::kLittle;
        nano_ = true;
        break;
      case kPcapMagicNanoSwapped:
        order_ = ByteOrder::kBig;
        nano_ = true;
        break;
      default: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "Unknown magic %x", magic);
        error = buf;
        return false;
      }
    }
    h = FileByteCursor(h.rest(), order_);
    std::uint16_t major = 0, minor = 0;
    std::uint32_t link_type = 0;
    // Version, then the time zone offset and accuracy (unused), the snap length and the link type.
    if (!h.Read16(&major) || !h.Read16(&minor) || !h.Skip(8) || !h.Read32(&snaplen_) || !h.Read32(&link_type)) {
      error = "unexpected EOF";
      return false;
    }
    if (major != 2) {
      error = "Unknown major version " + std::to_string(major);
      return false;
    }
    // Before 2.3 the record header held the original length before the captured one; in 2.3
    // files were written both ways, and a captured length above the original one tells which.
    // Read as libpcap and Wireshark read them.
    if (minor > 4) {
      error = "Unknown minor version " + std::to_string(minor);
      return false;
    }
    lengths_ = minor < 3 ? Lengths::kSwapped : minor == 3 ? Lengths::kSwappedWhenCapturedExceeds : Lengths::kAsStored;
    // The upper bits of the field carry frame-check-sequence flags, not the link type.
    link_type_ = link_type & 0xFFFF;
    s.Advance(kFileHeaderBytes);
    return true;
  }

  bool Next(Packet& out) override {
    SlabReader& s = *slabs_;
    for (;;) {
      RecordHeader r;
      if (!s.Ensure(kRecordHeaderBytes) ||
          !ReadRecordHeader(FileByteCursor({s.cursor(), kRecordHeaderBytes}, order_), &r)) {
        return s.available() > 0 ? EndInside(CutShort::kInsideRecord) : End();
      }
      if (lengths_ == Lengths::kSwapped || (lengths_ == Lengths::kSwappedWhenCapturedExceeds && r.caplen > r.origlen)) {
        std::swap(r.caplen, r.origlen);
      }
      const std::uint32_t caplen = r.caplen;
      if (caplen > kMaxRecordBytes) {
        return Fail("capture length " + std::to_string(caplen) + " exceeds the reader's limit of " +
                    std::to_string(kMaxRecordBytes));
      }
      s.Advance(kRecordHeaderBytes);
      if (!s.Ensure(caplen)) return EndInside(CutShort::kInsideRecord);  // or failed: End tells which
      ++records_read_;
      if (caplen > snaplen_ || caplen > r.origlen) {
        // Not delivered; the data is stepped over so the next header is read in step.
        s.Advance(caplen);
        continue;
      }
      // The fraction is scaled in 32 bits, as the format's reference readers do.
      std::uint32_t nsec = nano_ ? r.frac : static_cast<std::uint32_t>(r.frac * 1000u);
      out = Packet(s.cursor(), caplen, FromUnix(r.sec, nsec), link_type_);
      s.Advance(caplen);
      return true;
    }
  }

 private:
  // Where the record header's captured and original lengths stand, by the file's version.
  enum class Lengths { kAsStored, kSwapped, kSwappedWhenCapturedExceeds };

  ByteOrder order_ = ByteOrder::kLittle;
  Lengths lengths_ = Lengths::kAsStored;
  bool nano_ = false;
  std::uint32_t snaplen_ = 0;
  std::uint32_t link_type_ = 0;
};

}  // namespace

std::unique_ptr<RecordReader> OpenPcap(std::unique_ptr<ByteStream> in, std::string& error) {
  auto reader = std::make_unique<PcapReader>(std::move(in));
  if (!reader->Open(error)) return nullptr;
  return reader;
}

}  // namespace capture
