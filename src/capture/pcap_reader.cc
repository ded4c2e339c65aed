// Classic pcap: a 24-byte file header, then records of a 16-byte header and the data.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/record_reader.h"

namespace capture {

namespace {

std::uint32_t Load32(const std::uint8_t* p, bool big) {
  return big ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
             : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
}
std::uint16_t Load16(const std::uint8_t* p, bool big) {
  return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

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
      case 0xA1B2C3D4: big_ = false; nano_ = false; break;
      case 0xD4C3B2A1: big_ = true;  nano_ = false; break;
      case 0xA1B23C4D: big_ = false; nano_ = true;  break;
      case 0x4D3CB2A1: big_ = true;  nano_ = true;  break;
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
      if (!s.Ensure(16)) return false;
      const std::uint8_t* h = s.cursor();
      std::uint32_t sec = Load32(h, big_), frac = Load32(h + 4, big_);
      std::uint32_t caplen = Load32(h + 8, big_), origlen = Load32(h + 12, big_);
      if (caplen > kMaxRecordBytes) return false;
      s.Advance(16);
      if (!s.Ensure(caplen)) return false;  // cut short at the end of the input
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
  // Peek at the first two bytes through a one-off read: the gzip signature selects the
  // decompressor, which must see the stream from its first byte.
  std::uint8_t sig[2];
  std::size_t got = 0;
  while (got < 2) {
    std::ptrdiff_t r = in->Read(sig + got, 2 - got);
    if (r < 0) {
      error = in->error();
      return nullptr;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  std::vector<std::uint8_t> head(sig, sig + got);
  struct Rejoined : ByteStream {
    Rejoined(std::vector<std::uint8_t> h, std::unique_ptr<ByteStream> rest)
        : head_(std::move(h)), rest_(std::move(rest)) {}
    std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
      if (pos_ < head_.size() && n > 0) {
        std::size_t k = std::min(n, head_.size() - pos_);
        std::memcpy(dst, head_.data() + pos_, k);
        pos_ += k;
        return static_cast<std::ptrdiff_t>(k);
      }
      std::ptrdiff_t r = rest_->Read(dst, n);
      if (r < 0) error_ = rest_->error();
      return r;
    }
    std::vector<std::uint8_t> head_;
    std::size_t pos_ = 0;
    std::unique_ptr<ByteStream> rest_;
  };
  bool gzip = got == 2 && sig[0] == 0x1f && sig[1] == 0x8b;
  std::unique_ptr<ByteStream> stream = std::make_unique<Rejoined>(std::move(head), std::move(in));
  if (gzip) {
    auto gz = std::make_unique<GzipStream>(std::move(stream));
    if (!gz->Open(error)) return nullptr;
    stream = std::move(gz);
  }
  auto reader = std::make_unique<PcapReader>(std::move(stream));
  if (!reader->Open(error)) return nullptr;
  return reader;
}

}  // namespace capture
