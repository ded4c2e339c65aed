// The inflater behind GzipStream (gzip_stream.h): gzip members, their headers and trailers,
// and the deflate data between them inflated by ISA-L's igzip.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/byte_stream.h"

namespace capture {

// The failure of a member whose data does not match its trailer's CRC-32 or length.
inline constexpr const char* kInvalidChecksum = "gzip: invalid checksum";

// Where a member's data ends in the inflated stream, and what its trailer says of it.
struct GzipMemberEnd {
  std::uint64_t at;  // bytes of the inflated stream before the end
  std::uint32_t crc;
  std::uint32_t size;  // of the member's data, modulo 2^32
};

// The decompression itself, on whichever thread reads it. The deflate data of each member is
// inflated by ISA-L's igzip; the headers are read here. The member's trailer (CRC-32 and
// length) is checked by igzip as it inflates, or, when the inflated bytes are read on another
// thread, there: the checksum then costs the inflating thread nothing.
class GzipInflater final : public ByteStream {
 public:
  explicit GzipInflater(std::unique_ptr<ByteStream> in);
  bool Open(std::string& error);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  bool ReadsWithoutWaiting() const override { return in_->ReadsWithoutWaiting(); }
  // Whether the trailers are left to the reader, who takes them with TakeMemberEnds() after
  // each Read and checks the bytes read against them. Set before the first Read.
  void LeaveChecksToReader(bool leave) {
    leave_checks_ = leave;
    if (state_) state_->crc_flag = leave ? ISAL_DEFLATE : ISAL_GZIP_NO_HDR_VER;
  }
  // Appends the ends of the members whose trailers were read so far, and forgets them.
  void TakeMemberEnds(std::vector<GzipMemberEnd>& out) {
    out.insert(out.end(), ends_.begin(), ends_.end());
    ends_.clear();
  }

 private:
  enum class Header { kRead, kCutShort, kInvalid };
  // Reads more compressed bytes behind the unread ones; false at the end or on failure.
  bool Refill();
  // Reads the member header at the unread bytes and moves past it.
  Header ReadMemberHeader();
  void StartMember();
  // Between members: reads the next member's header and starts it; false when the stream ends
  // there (cleanly, in zero padding, cut short or damaged).
  bool StartNextMember();
  // Consumes zero bytes after a member up to the end of the input; any other byte among them
  // is a damaged stream ("gzip: invalid header" in error_).
  void SkipZeroPadding();
  // Reads the trailer after the member's deflate data into ends_; false if the input ends
  // first (or fails).
  bool ReadTrailer();

  std::unique_ptr<ByteStream> in_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;  // unread compressed bytes
  bool in_eof_ = false;
  bool done_ = false;
  bool in_member_ = false;       // false between members
  std::uint64_t member_in_ = 0;  // compressed bytes of the current member read so far, header included
  std::unique_ptr<inflate_state> state_;
  bool leave_checks_ = false;
  std::uint64_t total_out_ = 0;  // bytes inflated so far
  std::vector<GzipMemberEnd> ends_;
};

}  // namespace capture
