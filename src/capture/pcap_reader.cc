// Classic pcap: a 24-byte file header, then records of a 16-byte header and the data.
#include <cstdio>
#include <string>

#include "capture/byte_order.h"
#include "capture/record_reader.h"
#include "capture/signatures.h"

namespace capture {

namespace {

class PcapReader : public RecordReader {
 public:
  explicit PcapReader(std::unique_ptr<ByteStream> in) : RecordReader(std::move(in)) {}

  bool Open(std::string& error) {
    SlabReader& s = *slabs_;
    if (!s.Ensure(24)) {
      if (!s.error().empty()) error = s.error();
      else error = s.available() == 0 ? "EOF" : "unexpected EOF";
      return false;
    }
    const std::uint8_t* h = s.cursor();
    std::uint32_t magic = Load32(h, false);
    switch (magic) {
      case kPcapMagicMicro:
        big_ = false;
        nano_ = false;
        break;
      case kPcapMagicMicroSwapped:
        big_ = true;
        nano_ = false;
        break;
      case kPcapMagicNano:
        big_ = false;
        nano_ = true;
        break;
      case kPcapMagicNanoSwapped:
        big_ = true;
        nano_ = true;
        break;
      default: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "Unknown magic %x", magic);
        error = buf;
        return false;
      }
    }
    std::uint16_t major = Load16(h + 4, big_), minor = Load16(h + 6, big_);
    if (major != 2) {
      error = "Unknown major version " + std::to_string(major);
      return false;
    }
    if (minor != 4) {
      error = "Unknown minor version " + std::to_string(minor);
      return false;
    }
    snaplen_ = Load32(h + 16, big_);
    // The upper bits of the field carry frame-check-sequence flags, not the link type.
    link_type_ = Load32(h + 20, big_) & 0xFFFF;
    s.Advance(24);
    return true;
  }

  bool Next(Packet& out) override {
    SlabReader& s = *slabs_;
    for (;;) {
      if (!s.Ensure(16)) return End();
      const std::uint8_t* h = s.cursor();
      std::uint32_t sec = Load32(h, big_), frac = Load32(h + 4, big_);
      std::uint32_t caplen = Load32(h + 8, big_), origlen = Load32(h + 12, big_);
      if (caplen > kMaxRecordBytes) {
        return Fail("capture length " + std::to_string(caplen) + " exceeds the reader's limit of " +
                    std::to_string(kMaxRecordBytes));
      }
      s.Advance(16);
      if (!s.Ensure(caplen)) return End();  // cut short at the end of the input, or failed
      ++records_read_;
      if (caplen > snaplen_ || caplen > origlen) {
        // Not delivered; the data is stepped over so the next header is read in step.
        s.Advance(caplen);
        continue;
      }
      // The fraction is scaled in 32 bits, as the format's reference readers do.
      std::uint32_t nsec = nano_ ? frac : static_cast<std::uint32_t>(frac * 1000u);
      out = Packet(s.slab(), s.cursor(), caplen, FromUnix(sec, nsec), link_type_);
      s.Advance(caplen);
      return true;
    }
  }

 private:
  bool big_ = false, nano_ = false;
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
