// pcapng: blocks of type, total length, body and the total length again, in the byte order
// of the section they belong to. Each packet is decoded by the link type of its own interface.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/byte_order.h"
#include "capture/record_reader.h"

namespace capture {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterface = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kStatistics = 5;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// A block holds at most one record of kMaxRecordBytes plus its fixed fields and options;
// anything larger is treated as damage.
constexpr std::uint32_t kMaxBlockBytes = kMaxRecordBytes + (1u << 16);

struct Interface {
  std::uint32_t link_type = 0;
  std::uint32_t snaplen = 0;
  std::uint64_t units_per_second = 1'000'000;
  std::uint64_t offset_seconds = 0;
  bool usable = true;  // false when the timestamp resolution cannot be represented
};

class PcapngReader : public RecordReader {
 public:
  explicit PcapngReader(std::unique_ptr<ByteStream> in) : RecordReader(std::move(in)) {}

  bool Open(std::string& error) {
    // Every failure to frame a block before the first interface reads as the input ending.
    error = "EOF";
    if (!slabs_->Ensure(12)) return false;
    Outcome o = ReadSection(error);
    if (o != kOk) {
      if (o != kBad) error = "EOF";
      return false;
    }
    for (;;) {
      std::uint32_t type, len;
      if (!FrameBlock(type, len)) {
        error = "EOF";
        return false;
      }
      if (type == kEnhancedPacket || type == kObsoletePacket || type == kSimplePacket || type == kStatistics) {
        error = "A section must have an interface before a packet block";
        return false;
      }
      if (type == kInterface) {
        if (!ReadInterface(len, &error)) return false;
        return true;
      }
      slabs_->Advance(len);
    }
  }

  bool Next(Packet& out) override {
    SlabReader& s = *slabs_;
    for (;;) {
      if (!s.Ensure(12)) return End();
      if (Load32(s.cursor()) == kSectionHeader) {
        std::string error;
        // A later section that cannot be read ends the stream: its blocks cannot be framed.
        const Outcome o = ReadSection(error);
        if (o == kEnded) return End();
        if (o != kOk) return Fail(error);
        continue;
      }
      std::uint32_t type, len;
      std::string damage;
      if (!FrameBlock(type, len, &damage)) return damage.empty() ? End() : Fail(damage);
      const std::uint8_t* b = s.cursor();
      bool delivered = false;
      switch (type) {
        case kInterface: ReadInterface(len, nullptr); continue;  // ReadInterface advanced past the block
        case kEnhancedPacket:
        case kObsoletePacket: {
          if (len < 32) break;
          ++records_read_;
          std::uint32_t ifid = type == kEnhancedPacket ? Load32(b + 8) : Load16(b + 8);
          std::uint64_t ts = (std::uint64_t(Load32(b + 12)) << 32) | Load32(b + 16);
          std::uint32_t caplen = Load32(b + 20);
          if (ifid >= ifaces_.size() || !ifaces_[ifid].usable || caplen > len - 32) break;
          const Interface& ifc = ifaces_[ifid];
          out = Packet(s.slab(), b + 28, caplen, Time(ifc, ts), ifc.link_type);
          delivered = true;
          break;
        }
        case kSimplePacket: {
          if (len < 16) break;
          ++records_read_;
          if (ifaces_.empty() || !ifaces_[0].usable) break;
          std::uint32_t caplen = Load32(b + 8);
          if (ifaces_[0].snaplen != 0 && caplen > ifaces_[0].snaplen) caplen = ifaces_[0].snaplen;
          if (caplen > len - 16) caplen = len - 16;
          out = Packet(s.slab(), b + 12, caplen, kZeroInstant, ifaces_[0].link_type);
          delivered = true;
          break;
        }
        default: break;  // statistics and unknown blocks are stepped over
      }
      s.Advance(len);
      if (delivered) return true;
    }
  }

 private:
  // kEnded: the input ended (or failed) inside the block; kBadLength: its length cannot
  // frame a block; kBad: its content is refused. The error text tells which.
  enum Outcome { kOk, kEnded, kBadLength, kBad };

  std::uint32_t Load32(const std::uint8_t* p) const { return capture::Load32(p, big_); }
  std::uint16_t Load16(const std::uint8_t* p) const { return capture::Load16(p, big_); }

  // Reads the block header at the cursor and makes the whole block available. False when
  // the input ends first, or when the length cannot be a block (nothing after it can be
  // framed): `damage`, when given, then tells so.
  bool FrameBlock(std::uint32_t& type, std::uint32_t& len, std::string* damage = nullptr) {
    SlabReader& s = *slabs_;
    if (!s.Ensure(8)) return false;
    type = Load32(s.cursor());
    len = Load32(s.cursor() + 4);
    if (len < 12 || len > kMaxBlockBytes) {
      if (damage) *damage = BadLength(type, len);
      return false;
    }
    return s.Ensure(len);
  }

  static std::string BadLength(std::uint32_t type, std::uint32_t len) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "pcapng: block of type 0x%x has a total length of %u bytes", type, len);
    return buf;
  }

  // Walks the options of a block, from `p` to the trailing length field at `end`. Returns
  // false on an end-of-options option with a length; `f` sees every other option.
  template <typename F>
  bool WalkOptions(const std::uint8_t* p, const std::uint8_t* end, F&& f) {
    while (end - p >= 4) {
      std::uint16_t code = Load16(p), olen = Load16(p + 2);
      p += 4;
      if (code == 0) return olen == 0;
      std::size_t padded = (std::size_t(olen) + 3) & ~std::size_t(3);
      if (std::size_t(end - p) < olen) return true;  // runs past the block: options end here
      f(code, p, olen);
      if (std::size_t(end - p) < padded) return true;
      p += padded;
    }
    return true;
  }

  // Section header at the cursor: sets the byte order, checks the version, starts an empty
  // interface list and steps past the block.
  Outcome ReadSection(std::string& error) {
    SlabReader& s = *slabs_;
    const std::uint8_t* b = s.cursor();
    std::uint32_t bom = LoadBe32(b + 8);
    if (bom == kByteOrderMagic) big_ = true;
    else if (bom == 0x4D3C2B1A) big_ = false;
    else {
      error = "Wrong byte order value in Section Header";
      return kBad;
    }
    std::uint32_t type, len;
    std::string damage;
    if (!FrameBlock(type, len, &damage)) {
      if (damage.empty()) return kEnded;
      error = damage;
      return kBadLength;
    }
    if (len < 28) {
      error = BadLength(type, len);
      return kBadLength;
    }
    b = s.cursor();
    if (Load16(b + 12) != 1 || Load16(b + 14) != 0) {
      error = "Unknown pcapng Version in Section Header";
      return kBad;
    }
    if (!WalkOptions(b + 24, b + len - 4, [](std::uint16_t, const std::uint8_t*, std::uint16_t) {})) {
      error = "End of Options must be zero length";
      return kBad;
    }
    ifaces_.clear();
    s.Advance(len);
    return kOk;
  }

  // Interface description at the cursor (framed): adds the interface and steps past the
  // block. With `error` given, a bad end-of-options option fails; otherwise it only ends
  // the options.
  bool ReadInterface(std::uint32_t len, std::string* error) {
    SlabReader& s = *slabs_;
    const std::uint8_t* b = s.cursor();
    if (len < 20) {
      // Too short to describe an interface; it still takes its place in the list, unusable,
      // so that later interface ids keep pointing at the right descriptions.
      Interface bad;
      bad.usable = false;
      ifaces_.push_back(bad);
      s.Advance(len);
      return true;
    }
    Interface ifc;
    ifc.link_type = Load16(b + 8);
    ifc.snaplen = Load32(b + 12);
    bool ok = WalkOptions(b + 16, b + len - 4, [&](std::uint16_t code, const std::uint8_t* v, std::uint16_t n) {
      if (code == 9 && n >= 1) {  // if_tsresol
        std::uint8_t r = v[0];
        if (r == 0) r = 6;
        if (r & 0x80) {
          unsigned k = r & 0x7F;
          if (k >= 64) ifc.usable = false;
          else ifc.units_per_second = std::uint64_t(1) << k;
        } else if (r > 19) {
          ifc.usable = false;  // 10^20 units per second do not fit 64 bits
        } else {
          std::uint64_t u = 1;
          for (int i = 0; i < r; ++i) u *= 10;
          ifc.units_per_second = u;
        }
      } else if (code == 14 && n >= 8) {  // if_tsoffset
        std::uint64_t hi = Load32(v), lo = Load32(v + 4);
        ifc.offset_seconds = big_ ? (hi << 32 | lo) : (lo << 32 | hi);
      }
    });
    if (!ok && error) {
      *error = "End of Options must be zero length";
      return false;
    }
    ifaces_.push_back(ifc);
    s.Advance(len);
    return true;
  }

  static Instant Time(const Interface& ifc, std::uint64_t t) {
    std::uint64_t u = ifc.units_per_second;
    std::uint64_t sec = t / u + ifc.offset_seconds;
    std::uint64_t frac = t % u;
    std::uint64_t nsec = u < 1'000'000'000u ? frac * (1'000'000'000u / u) : frac / (u / 1'000'000'000u);
    return FromUnix(sec, nsec);
  }

  bool big_ = false;
  std::vector<Interface> ifaces_;
};

}  // namespace

std::unique_ptr<RecordReader> OpenPcapng(std::unique_ptr<ByteStream> in, std::string& error) {
  auto reader = std::make_unique<PcapngReader>(std::move(in));
  if (!reader->Open(error)) return nullptr;
  return reader;
}

}  // namespace capture
