// pcapng: blocks of type, total length, body and the total length again, in the byte order
// of the section they belong to. Each packet is decoded by the link type of its own interface.
//
// Every field is read through a cursor over the block's body, so a block too short for its
// fixed fields, or an option longer than what is left of its block, is seen as such by the
// read that would overrun it.
#include <cstdio>
#include <string>
#include <vector>

#include "capture/byte_cursor.h"
#include "capture/record_reader.h"
#include "capture/signatures.h"

namespace capture {

namespace {

constexpr std::uint32_t kInterface = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kStatistics = 5;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptIfTsresol = 9;
constexpr std::uint16_t kOptIfTsoffset = 14;
// Type and total length before the body, the total length again after it.
constexpr std::uint32_t kBlockHeaderBytes = 8;
constexpr std::uint32_t kBlockFramingBytes = kBlockHeaderBytes + 4;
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

// A block made available whole at the slab cursor.
struct Block {
  std::uint32_t type = 0;
  std::uint32_t len = 0;  // total length, framing included
  FileByteCursor body;    // between the leading and the trailing length, in the section's order
};

// The fixed fields of an enhanced or obsolete packet block, up to its packet data.
struct PacketFields {
  std::uint32_t ifid = 0;
  std::uint64_t ts = 0;
  std::uint32_t caplen = 0;
};
constexpr std::size_t kPacketFieldsBytes = 20;

// Reads the fixed fields off the front of `body`, whose byte order is `O`. They are taken
// as one piece first: once inlined, reads inside a piece of known size and order need no
// check and no choice of order of their own, which keeps this per-packet path close to
// reading at fixed offsets.
template <ByteOrder O>
bool ReadPacketFields(std::uint32_t type, FileByteCursor& body, PacketFields* f) {
  FileByteCursor::Bytes piece;
  if (!body.ReadBytes(kPacketFieldsBytes, &piece)) return false;
  BasicByteCursor<FixedByteOrder<O>> c(piece.first<kPacketFieldsBytes>());
  bool ok;
  if (type == kEnhancedPacket) {
    ok = c.Read32(&f->ifid);
  } else {
    std::uint16_t ifid = 0;
    ok = c.Read16(&ifid) && c.Skip(2);  // interface id, drops count
    f->ifid = ifid;
  }
  // The timestamp's high word comes first, each word in the section's order.
  std::uint32_t hi = 0, lo = 0;
  ok = ok && c.Read32(&hi) && c.Read32(&lo) && c.Read32(&f->caplen) && c.Skip(4);  // original length
  f->ts = std::uint64_t(hi) << 32 | lo;
  return ok;
}

bool ReadPacketFields(std::uint32_t type, FileByteCursor& body, PacketFields* f) {
  return body.order() == ByteOrder::kBig ? ReadPacketFields<ByteOrder::kBig>(type, body, f)
                                         : ReadPacketFields<ByteOrder::kLittle>(type, body, f);
}

// Walks the options that fill the rest of a block body. Returns false on an end-of-options
// option with a length; `f` sees every other option, with a cursor over its value.
template <typename F>
bool WalkOptions(FileByteCursor opts, F&& f) {
  for (;;) {
    std::uint16_t code = 0, len = 0;
    // Fewer than 4 bytes left cannot hold an option header: the options end there.
    if (!opts.Read16(&code) || !opts.Read16(&len)) return true;
    if (code == kOptEnd) return len == 0;
    FileByteCursor::Bytes value;
    if (!opts.ReadBytes(len, &value)) return true;  // runs past the block: options end here
    f(code, FileByteCursor(value, opts.order()));
    const std::size_t padding = (4 - len % 4) % 4;
    if (!opts.Skip(padding)) return true;
  }
}

class PcapngReader : public RecordReader {
 public:
  explicit PcapngReader(std::unique_ptr<ByteStream> in) : RecordReader(std::move(in)) {}

  bool Open(std::string& error) {
    // Every failure to frame a block before the first interface reads as the input ending,
    // unless reading the input failed (a damaged gzip stream): its cause is then the error.
    const auto ended = [&] { error = slabs_->error().empty() ? "EOF" : slabs_->error(); };
    if (!slabs_->Ensure(12)) {
      ended();
      return false;
    }
    Outcome o = ReadSection(error);
    if (o != kOk) {
      if (o != kBad) ended();
      return false;
    }
    for (;;) {
      Block b;
      if (!FrameBlock(b)) {
        ended();
        return false;
      }
      if (b.type == kEnhancedPacket || b.type == kObsoletePacket || b.type == kSimplePacket || b.type == kStatistics) {
        error = "A section must have an interface before a packet block";
        return false;
      }
      if (b.type == kInterface) return ReadInterface(b, &error);
      slabs_->Advance(b.len);
    }
  }

  bool Next(Packet& out) override {
    SlabReader& s = *slabs_;
    for (;;) {
      if (!s.Ensure(12)) return s.available() > 0 ? EndInside(CutShort::kInsideBlock) : End();
      if (Load32(s.cursor(), order_) == kPcapngSectionHeader) {
        std::string error;
        // A later section that cannot be read ends the stream: its blocks cannot be framed.
        const Outcome o = ReadSection(error);
        if (o == kEnded) return EndInside(CutShort::kInsideBlock);
        if (o != kOk) return Fail(error);
        continue;
      }
      Block b;
      std::string damage;
      if (!FrameBlock(b, &damage)) return damage.empty() ? EndInside(CutShort::kInsideBlock) : Fail(damage);
      bool delivered = false;
      switch (b.type) {
        case kInterface: ReadInterface(b, nullptr); continue;  // ReadInterface advanced past the block
        case kEnhancedPacket:
        case kObsoletePacket: {
          PacketFields f;
          if (!ReadPacketFields(b.type, b.body, &f)) break;
          ++records_read_;
          FileByteCursor::Bytes data;
          if (f.ifid >= ifaces_.size() || !ifaces_[f.ifid].usable || !b.body.ReadBytes(f.caplen, &data)) break;
          const Interface& ifc = ifaces_[f.ifid];
          out = Packet(data.data(), f.caplen, Time(ifc, f.ts), ifc.link_type);
          delivered = true;
          break;
        }
        case kSimplePacket: {
          // Only the original length is given: the data is what the block and the snap length hold.
          std::uint32_t caplen = 0;
          if (!b.body.Read32(&caplen)) break;
          ++records_read_;
          if (ifaces_.empty() || !ifaces_[0].usable) break;
          if (ifaces_[0].snaplen != 0 && caplen > ifaces_[0].snaplen) caplen = ifaces_[0].snaplen;
          if (caplen > b.body.remaining()) caplen = static_cast<std::uint32_t>(b.body.remaining());
          FileByteCursor::Bytes data;
          if (!b.body.ReadBytes(caplen, &data)) break;
          out = Packet(data.data(), caplen, kZeroInstant, ifaces_[0].link_type);
          delivered = true;
          break;
        }
        default: break;  // statistics and unknown blocks are stepped over
      }
      s.Advance(b.len);
      if (delivered) return true;
    }
  }

 private:
  // kEnded: the input ended (or failed) inside the block; kBadLength: its length cannot
  // frame a block; kBad: its content is refused. The error text tells which.
  enum Outcome { kOk, kEnded, kBadLength, kBad };

  // Reads the block header at the cursor and makes the whole block available. False when
  // the input ends first, or when the length cannot be a block (nothing after it can be
  // framed): `damage`, when given, then tells so.
  bool FrameBlock(Block& b, std::string* damage = nullptr) {
    SlabReader& s = *slabs_;
    if (!s.Ensure(kBlockHeaderBytes)) return false;
    FileByteCursor header({s.cursor(), kBlockHeaderBytes}, order_);
    if (!header.Read32(&b.type) || !header.Read32(&b.len)) return false;
    if (b.len < kBlockFramingBytes || b.len > kMaxBlockBytes) {
      if (damage) *damage = BadLength(b.type, b.len);
      return false;
    }
    if (!s.Ensure(b.len)) return false;
    b.body = FileByteCursor({s.cursor() + kBlockHeaderBytes, b.len - kBlockFramingBytes}, order_);
    return true;
  }

  static std::string BadLength(std::uint32_t type, std::uint32_t len) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "pcapng: block of type 0x%x has a total length of %u bytes", type, len);
    return buf;
  }

  // Section header at the cursor (12 bytes available): sets the byte order, checks the
  // version, starts an empty interface list and steps past the block.
  Outcome ReadSection(std::string& error) {
    SlabReader& s = *slabs_;
    // The byte-order magic follows the block header; it decides how the header is read.
    FileByteCursor head({s.cursor(), 12}, ByteOrder::kBig);
    std::uint32_t bom = 0;
    if (!head.Skip(kBlockHeaderBytes) || !head.Read32(&bom)) return kEnded;
    if (bom == kByteOrderMagic) {
      order_ = ByteOrder::kBig;
    } else if (bom == __builtin_bswap32(kByteOrderMagic)) {
      order_ = ByteOrder::kLittle;
    } else {
      error = "Wrong byte order value in Section Header";
      return kBad;
    }
    Block b;
    std::string damage;
    if (!FrameBlock(b, &damage)) {
      if (damage.empty()) return kEnded;
      error = damage;
      return kBadLength;
    }
    // Byte-order magic, version, section length (not used), then the options.
    std::uint16_t major = 0, minor = 0;
    if (!b.body.Skip(4) || !b.body.Read16(&major) || !b.body.Read16(&minor) || !b.body.Skip(8)) {
      error = BadLength(b.type, b.len);
      return kBadLength;
    }
    if (major != 1 || minor != 0) {
      error = "Unknown pcapng Version in Section Header";
      return kBad;
    }
    if (!WalkOptions(b.body, [](std::uint16_t, FileByteCursor) {})) {
      error = "End of Options must be zero length";
      return kBad;
    }
    ifaces_.clear();
    s.Advance(b.len);
    return kOk;
  }

  // Interface description `b` (framed): adds the interface and steps past the block. With
  // `error` given, a bad end-of-options option fails; otherwise it only ends the options.
  bool ReadInterface(Block& b, std::string* error) {
    SlabReader& s = *slabs_;
    Interface ifc;
    std::uint16_t link_type = 0;
    if (!b.body.Read16(&link_type) || !b.body.Skip(2) || !b.body.Read32(&ifc.snaplen)) {
      // Too short to describe an interface; it still takes its place in the list, unusable,
      // so that later interface ids keep pointing at the right descriptions.
      Interface bad;
      bad.usable = false;
      ifaces_.push_back(bad);
      s.Advance(b.len);
      return true;
    }
    ifc.link_type = link_type;
    bool ok = WalkOptions(b.body, [&](std::uint16_t code, FileByteCursor v) {
      if (code == kOptIfTsresol) {
        std::uint8_t r = 0;
        if (!v.Read8(&r)) return;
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
      } else if (code == kOptIfTsoffset) {
        std::uint64_t seconds = 0;
        if (v.Read64(&seconds)) ifc.offset_seconds = seconds;
      }
    });
    if (!ok && error) {
      *error = "End of Options must be zero length";
      return false;
    }
    ifaces_.push_back(ifc);
    s.Advance(b.len);
    return true;
  }

  static Instant Time(const Interface& ifc, std::uint64_t t) {
    std::uint64_t u = ifc.units_per_second;
    std::uint64_t sec = t / u + ifc.offset_seconds;
    std::uint64_t frac = t % u;
    std::uint64_t nsec = u < 1'000'000'000u ? frac * (1'000'000'000u / u) : frac / (u / 1'000'000'000u);
    return FromUnix(sec, nsec);
  }

  ByteOrder order_ = ByteOrder::kLittle;
  std::vector<Interface> ifaces_;
};

}  // namespace

std::unique_ptr<RecordReader> OpenPcapng(std::unique_ptr<ByteStream> in, std::string& error) {
  auto reader = std::make_unique<PcapngReader>(std::move(in));
  if (!reader->Open(error)) return nullptr;
  return reader;
}

}  // namespace capture
