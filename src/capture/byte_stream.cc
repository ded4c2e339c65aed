#include "capture/byte_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/byte_order.h"
#include "capture/os_error.h"

namespace capture {

namespace {
constexpr std::size_t kCompressedBlock = 256 * 1024;
// Names and comments in a gzip header longer than this are refused, as other gzip readers do.
constexpr std::size_t kMaxHeaderString = 512;
constexpr std::uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
// Why inflating stopped, in the words gzip readers use for each kind of damage.
std::string InflateErrorText(int rc, const char* msg, uLong total_in) {
  if (rc == Z_MEM_ERROR) return "gzip: out of memory";
  const std::string m = msg ? msg : "";
  // zlib checks both the CRC and the length in a member's trailer.
  if (m == "incorrect data check" || m == "incorrect length check") return "gzip: invalid checksum";
  // Bytes after a complete member that do not start another one.
  if (m == "incorrect header check" || m == "unknown compression method" || m == "unknown header flags set") {
    return "gzip: invalid header";
  }
  return "flate: corrupt input before offset " + std::to_string(total_in);
}

}  // namespace

FdStream::FdStream(int fd, std::string name, const ReadInterrupt* interrupt)
    : fd_(fd), name_(std::move(name)), interrupt_(interrupt) {
  if (!interrupt_) return;
  // Only pipes, sockets and terminals keep a read waiting; a non-blocking one never waits.
  struct stat st;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (::fstat(fd_, &st) != 0 || flags < 0 || (flags & O_NONBLOCK)) return;
  may_stall_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
  // A socket's receive time-out still ends a read that waits too long: the wait gives up then,
  // and the read that follows waits and fails as it would have.
  timeval timeout{};
  socklen_t len = sizeof timeout;
  if (S_ISSOCK(st.st_mode) && ::getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, &len) == 0) {
    const long long ms = timeout.tv_sec * 1000LL + (timeout.tv_usec + 999) / 1000;
    if (ms > 0) wait_ms_ = static_cast<int>(std::min<long long>(ms, 1 << 30));
  }
}

bool FdStream::WaitForInput() {
  if (interrupt_->triggered()) return false;
  if (!may_stall_ || interrupt_->fd() < 0) return true;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_->fd(), POLLIN, 0}};
  while (::poll(fds, 2, wait_ms_) < 0) {
    if (errno != EINTR) return true;  // the read itself then waits, or reports the fault
  }
  // An input that hung up, fails or timed out is left to the read, which tells the end or the
  // error.
  return fds[1].revents == 0;
}

std::ptrdiff_t FdStream::Read(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return 0;
  if (interrupt_ && !WaitForInput()) return 0;
  for (;;) {
    ssize_t r = ::read(fd_, dst, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    error_ = name_.empty() ? OsErrorText(errno) : OsErrorText("read", name_, errno);
    return -1;
  }
}

std::ptrdiff_t PrefixedStream::Read(std::uint8_t* dst, std::size_t n) {
  if (n == 0) return 0;
  if (prefix_pos_ < prefix_.size()) {
    std::size_t k = std::min(n, prefix_.size() - prefix_pos_);
    std::memcpy(dst, prefix_.data() + prefix_pos_, k);
    prefix_pos_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }
  std::ptrdiff_t r = rest_->Read(dst, n);
  if (r < 0) error_ = rest_->error();
  return r;
}

std::ptrdiff_t ReadFull(ByteStream& in, std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::ptrdiff_t r = in.Read(dst + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::ptrdiff_t>(got);
}

GzipStream::GzipStream(std::unique_ptr<ByteStream> in) : in_(std::move(in)), buf_(kCompressedBlock) {}

GzipStream::~GzipStream() {
  if (zs_ready_) inflateEnd(&zs_);
}

bool GzipStream::Refill() {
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

bool GzipStream::CheckHeader(std::string& error) {
  // The header is checked without consuming it; zlib reads it again when inflating.
  std::size_t need = 10;
  auto have = [&](std::size_t n) {
    while (end_ - begin_ < n) {
      if (!Refill()) {
        error = error_.empty() ? "unexpected EOF" : error_;
        return false;
      }
    }
    return true;
  };
  if (!have(need)) return false;
  const std::uint8_t* h = buf_.data() + begin_;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) {
    error = "gzip: invalid header";
    return false;
  }
  std::uint8_t flags = h[3];
  std::size_t pos = 10;
  if (flags & kFlagExtra) {
    if (!have(pos + 2)) return false;
    h = buf_.data() + begin_;
    std::size_t xlen = LoadLe16(h + pos);
    pos += 2 + xlen;
    if (!have(pos)) return false;
  }
  for (std::uint8_t f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    for (std::size_t i = 0;; ++i) {
      if (i >= kMaxHeaderString) {
        error = "gzip: invalid header";
        return false;
      }
      if (!have(pos + 1)) return false;
      if (buf_[begin_ + pos++] == 0) break;
    }
  }
  if (flags & kFlagHcrc) {
    if (!have(pos + 2)) return false;
    h = buf_.data() + begin_;
    std::uint32_t crc = crc32(0, h, static_cast<uInt>(pos)) & 0xffff;
    if (crc != LoadLe16(h + pos)) {
      error = "gzip: invalid header";
      return false;
    }
  }
  return true;
}

void GzipStream::SkipZeroPadding() {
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

bool GzipStream::Open(std::string& error) {
  if (!CheckHeader(error)) return false;
  if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
    error = "gzip: cannot initialise decompressor";
    return false;
  }
  zs_ready_ = true;
  return true;
}

std::ptrdiff_t GzipStream::Read(std::uint8_t* dst, std::size_t n) {
  if (done_ || !zs_ready_ || n == 0) return error_.empty() ? 0 : -1;
  zs_.next_out = dst;
  zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  while (zs_.avail_out > 0) {
    if (member_ended_) {
      // Another member may follow; the input ending here ends the stream cleanly.
      if (begin_ == end_ && !Refill()) {
        done_ = true;
        break;
      }
      if (buf_[begin_] == 0) {
        // No member starts with a zero byte: this is the padding that tapes and block devices
        // leave after a file, which gzip accepts when it runs to the end.
        SkipZeroPadding();
        done_ = true;
        break;
      }
      inflateReset(&zs_);
      member_ended_ = false;
    }
    if (begin_ == end_ && !Refill()) {
      // Input ended inside a member: what was decompressed stands, the rest is lost.
      cut_short_ = error_.empty();
      done_ = true;
      break;
    }
    zs_.next_in = buf_.data() + begin_;
    zs_.avail_in = static_cast<uInt>(end_ - begin_);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    begin_ = end_ - zs_.avail_in;
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress possible with the bytes at hand: loop round to read more.
      if (begin_ != end_) {
        done_ = true;
        break;
      }
    } else if (rc != Z_OK) {
      error_ = InflateErrorText(rc, zs_.msg, zs_.total_in);
      done_ = true;
      break;
    }
  }
  std::size_t produced = static_cast<std::size_t>(zs_.next_out - dst);
  if (produced > 0) return static_cast<std::ptrdiff_t>(produced);
  return error_.empty() ? 0 : -1;
}

}  // namespace capture
