#include "capture/gzip_inflater.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "capture/byte_cursor.h"

namespace capture {

namespace {
constexpr std::size_t kCompressedBlock = 256 * 1024;
// Names and comments in a gzip header longer than this are refused, as other gzip readers do.
constexpr std::size_t kMaxHeaderString = 512;
constexpr std::uint8_t kGzipMagic1 = 0x1f, kGzipMagic2 = 0x8b, kMethodDeflate = 8;
constexpr std::uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;
constexpr std::size_t kTrailerBytes = 8;  // CRC-32 and length of the member's data

enum class HeaderCheck { kComplete, kNeedMore, kInvalid };

// Checks the member header at the start of `bytes`, field by field: a field that contradicts
// a gzip header makes it invalid even when the header is not all there yet, so that bytes
// after a member are told apart from a member cut short as soon as they are read.
HeaderCheck CheckMemberHeader(std::span<const std::uint8_t> bytes, std::size_t* length) {
  FileByteCursor c(bytes, ByteOrder::kLittle);
  std::uint8_t magic1, magic2, method, flags;
  if (!c.Read8(&magic1)) return HeaderCheck::kNeedMore;
  if (magic1 != kGzipMagic1) return HeaderCheck::kInvalid;
  if (!c.Read8(&magic2)) return HeaderCheck::kNeedMore;
  if (magic2 != kGzipMagic2) return HeaderCheck::kInvalid;
  if (!c.Read8(&method)) return HeaderCheck::kNeedMore;
  if (method != kMethodDeflate) return HeaderCheck::kInvalid;
  if (!c.Read8(&flags)) return HeaderCheck::kNeedMore;
  if (flags & kFlagsReserved) return HeaderCheck::kInvalid;
  if (!c.Skip(6)) return HeaderCheck::kNeedMore;  // modification time, extra flags, system
  if (flags & kFlagExtra) {
    std::uint16_t extra_len;
    if (!c.Read16(&extra_len) || !c.Skip(extra_len)) return HeaderCheck::kNeedMore;
  }
  for (std::uint8_t f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    for (std::size_t i = 0;; ++i) {
      if (i >= kMaxHeaderString) return HeaderCheck::kInvalid;
      std::uint8_t b;
      if (!c.Read8(&b)) return HeaderCheck::kNeedMore;
      if (b == 0) break;
    }
  }
  if (flags & kFlagHcrc) {
    const std::size_t covered = c.offset();
    std::uint16_t stored;
    if (!c.Read16(&stored)) return HeaderCheck::kNeedMore;
    if ((crc32_gzip_refl(0, bytes.data(), covered) & 0xffff) != stored) return HeaderCheck::kInvalid;
  }
  *length = c.offset();
  return HeaderCheck::kComplete;
}

}  // namespace

GzipInflater::GzipInflater(std::unique_ptr<ByteStream> in) : in_(std::move(in)), buf_(kCompressedBlock) {}

bool GzipInflater::Refill() {
  if (in_eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  std::ptrdiff_t r = in_->Read(buf_.data() + end_, buf_.size() - end_);
  if (r <= 0) {
    if (r < 0) error_ = in_->error();
    in_eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(r);
  return true;
}

GzipInflater::Header GzipInflater::ReadMemberHeader() {
  for (;;) {
    std::size_t length = 0;
    switch (CheckMemberHeader({buf_.data() + begin_, end_ - begin_}, &length)) {
      case HeaderCheck::kComplete:
        begin_ += length;
        member_in_ = length;
        return Header::kRead;
      case HeaderCheck::kInvalid: return Header::kInvalid;
      case HeaderCheck::kNeedMore:
        if (!Refill()) return Header::kCutShort;
        break;
    }
  }
}

void GzipInflater::StartMember() {
  inflate_state& st = *state_;
  isal_inflate_reset(&st);
  // The deflate data, then the trailer, whose CRC-32 and length igzip checks unless they are
  // left to the reader.
  st.crc_flag = leave_checks_ ? ISAL_DEFLATE : ISAL_GZIP_NO_HDR_VER;
  in_member_ = true;
}

bool GzipInflater::ReadTrailer() {
  // Of raw deflate data igzip takes whole words, so the trailer's first bytes may be in its
  // bit buffer, behind the bits that end the last block.
  inflate_state& st = *state_;
  std::uint8_t trailer[kTrailerBytes];
  std::size_t got = 0;
  const int bits = std::max(st.read_in_length, 0);
  const std::uint64_t held = st.read_in >> (bits % 8);
  for (; got < static_cast<std::size_t>(bits / 8) && got < kTrailerBytes; ++got) {
    trailer[got] = static_cast<std::uint8_t>(held >> (8 * got));
  }
  st.read_in = 0;
  st.read_in_length = 0;
  while (got < kTrailerBytes) {
    if (begin_ == end_ && !Refill()) return false;
    const std::size_t k = std::min(kTrailerBytes - got, end_ - begin_);
    std::memcpy(trailer + got, buf_.data() + begin_, k);
    begin_ += k;
    member_in_ += k;
    got += k;
  }
  FileByteCursor c({trailer, kTrailerBytes}, ByteOrder::kLittle);
  GzipMemberEnd end{total_out_, 0, 0};
  c.Read32(&end.crc);
  c.Read32(&end.size);
  ends_.push_back(end);
  return true;
}

void GzipInflater::SkipZeroPadding() {
  // Read in blocks and dropped as it goes, so a padding of any length needs no more room.
  for (;;) {
    while (begin_ < end_ && buf_[begin_] == 0) ++begin_;
    if (begin_ < end_) {
      error_ = "gzip: invalid header";
      return;
    }
    if (!Refill()) return;  // the end of the input, or a read error already kept in error_
  }
}

bool GzipInflater::Open(std::string& error) {
  switch (ReadMemberHeader()) {
    case Header::kRead: break;
    case Header::kInvalid: error = "gzip: invalid header"; return false;
    case Header::kCutShort: error = error_.empty() ? "unexpected EOF" : error_; return false;
  }
  state_ = std::make_unique<inflate_state>();
  isal_inflate_init(state_.get());
  StartMember();
  return true;
}

bool GzipInflater::StartNextMember() {
  // Another member may follow; the input ending here ends the stream cleanly.
  if (begin_ == end_ && !Refill()) {
    done_ = true;
    return false;
  }
  if (buf_[begin_] == 0) {
    // No member starts with a zero byte: this is padding, which gzip accepts when it runs to the
    // end of the input.
    SkipZeroPadding();
    done_ = true;
    return false;
  }
  const Header h = ReadMemberHeader();
  if (h != Header::kRead) {
    // A header cut short ends the stream like a member cut short; anything else after a member
    // is damage.
    if (h == Header::kInvalid) error_ = "gzip: invalid header";
    cut_short_ = error_.empty();
    done_ = true;
    return false;
  }
  StartMember();
  return true;
}

std::ptrdiff_t GzipInflater::Read(std::uint8_t* dst, std::size_t n) {
  if (done_ || !state_ || n == 0) return error_.empty() ? 0 : -1;
  inflate_state& st = *state_;
  const std::size_t want = std::min<std::size_t>(n, 1u << 30);
  std::size_t produced = 0;
  while (produced < want) {
    if (!in_member_ && !StartNextMember()) break;
    // Once the input has ended (or failed) inside a member, igzip is still asked for what it
    // holds: bytes it has taken in but not yet inflated, or inflated into a buffer of its own
    // when the room given was small. Only when it gives nothing more is the rest lost.
    const bool input_ended = begin_ == end_ && !Refill();
    const std::size_t in_before = end_ - begin_;
    st.next_in = buf_.data() + begin_;
    st.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(in_before, UINT32_MAX));
    st.next_out = dst + produced;
    st.avail_out = static_cast<std::uint32_t>(want - produced);
    const int rc = isal_inflate(&st);
    const std::size_t used = static_cast<std::size_t>(st.next_in - (buf_.data() + begin_));
    const std::size_t out = static_cast<std::size_t>(st.next_out - (dst + produced));
    begin_ += used;
    member_in_ += used;
    produced += out;
    total_out_ += out;
    if (rc < 0) {
      if (rc == ISAL_INCORRECT_CHECKSUM) {
        error_ = kInvalidChecksum;
      } else {
        // The bytes igzip holds in its bit buffer are not decoded yet.
        const std::uint64_t held = st.read_in_length > 0 ? static_cast<std::uint64_t>(st.read_in_length) / 8 : 0;
        error_ = "flate: corrupt input before offset " + std::to_string(member_in_ - std::min(held, member_in_));
      }
      done_ = true;
      break;
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      if (leave_checks_ && !ReadTrailer()) {
        // Input ended inside the trailer: every byte of the member is there, unchecked.
        cut_short_ = error_.empty();
        done_ = true;
        break;
      }
      in_member_ = false;
      continue;
    }
    if (input_ended && out == 0) {
      // What was decompressed stands; the rest of the member is lost.
      cut_short_ = error_.empty();
      done_ = true;
      break;
    }
    if (used == 0 && out == 0 && begin_ < end_) {
      // No progress with room on both sides: igzip refuses the data without saying why.
      error_ = "flate: corrupt input before offset " + std::to_string(member_in_);
      done_ = true;
      break;
    }
  }
  if (produced > 0) return static_cast<std::ptrdiff_t>(produced);
  return error_.empty() ? 0 : -1;
}

}  // namespace capture
