#include "capture/byte_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "capture/byte_cursor.h"
#include "capture/os_error.h"
#include "base/thread_annotations.h"

namespace capture {

namespace {
constexpr std::size_t kCompressedBlock = 256 * 1024;
// Names and comments in a gzip header longer than this are refused, as other gzip readers do.
constexpr std::size_t kMaxHeaderString = 512;
constexpr std::uint8_t kGzipMagic1 = 0x1f, kGzipMagic2 = 0x8b, kMethodDeflate = 8;
constexpr std::uint8_t kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;
constexpr std::size_t kTrailerBytes = 8;  // CRC-32 and length of the member's data
constexpr const char* kInvalidChecksum = "gzip: invalid checksum";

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

FdStream::FdStream(int fd, std::string name, const ReadInterrupt* interrupt)
    : fd_(fd), name_(std::move(name)), interrupt_(interrupt) {
  struct stat file;
  regular_file_ = ::fstat(fd_, &file) == 0 && S_ISREG(file.st_mode);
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

// Where a member's data ends in the inflated stream, and what its trailer says of it.
struct GzipStream::MemberEnd {
  std::uint64_t at;  // bytes of the inflated stream before the end
  std::uint32_t crc;
  std::uint32_t size;  // of the member's data, modulo 2^32
};

// The decompression itself, on whichever thread reads it. The deflate data of each member is
// inflated by ISA-L's igzip; the headers are read here. The member's trailer (CRC-32 and
// length) is checked by igzip as it inflates, or, when the inflated bytes are read on another
// thread, there: the checksum then costs the inflating thread nothing.
class GzipStream::Inflater final : public ByteStream {
 public:
  explicit Inflater(std::unique_ptr<ByteStream> in) : in_(std::move(in)), buf_(kCompressedBlock) {}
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
  void TakeMemberEnds(std::vector<MemberEnd>& out) {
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
  std::vector<MemberEnd> ends_;
};

bool GzipStream::Inflater::Refill() {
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

GzipStream::Inflater::Header GzipStream::Inflater::ReadMemberHeader() {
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

void GzipStream::Inflater::StartMember() {
  inflate_state& st = *state_;
  isal_inflate_reset(&st);
  // The deflate data, then the trailer, whose CRC-32 and length igzip checks unless they are
  // left to the reader.
  st.crc_flag = leave_checks_ ? ISAL_DEFLATE : ISAL_GZIP_NO_HDR_VER;
  in_member_ = true;
}

bool GzipStream::Inflater::ReadTrailer() {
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
  MemberEnd end{total_out_, 0, 0};
  c.Read32(&end.crc);
  c.Read32(&end.size);
  ends_.push_back(end);
  return true;
}

void GzipStream::Inflater::SkipZeroPadding() {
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

bool GzipStream::Inflater::Open(std::string& error) {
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

std::ptrdiff_t GzipStream::Inflater::Read(std::uint8_t* dst, std::size_t n) {
  if (done_ || !state_ || n == 0) return error_.empty() ? 0 : -1;
  inflate_state& st = *state_;
  const std::size_t want = std::min<std::size_t>(n, 1u << 30);
  std::size_t produced = 0;
  while (produced < want) {
    if (!in_member_) {
      // Another member may follow; the input ending here ends the stream cleanly.
      if (begin_ == end_ && !Refill()) {
        done_ = true;
        break;
      }
      if (buf_[begin_] == 0) {
        // No member starts with a zero byte: this is padding, which gzip accepts when it runs
        // to the end of the input.
        SkipZeroPadding();
        done_ = true;
        break;
      }
      const Header h = ReadMemberHeader();
      if (h != Header::kRead) {
        // A header cut short ends the stream like a member cut short; anything else after a
        // member is damage.
        if (h == Header::kInvalid) error_ = "gzip: invalid header";
        cut_short_ = error_.empty();
        done_ = true;
        break;
      }
      StartMember();
    }
    if (begin_ == end_ && !Refill()) {
      // Input ended inside a member: what was decompressed stands, the rest is lost.
      cut_short_ = error_.empty();
      done_ = true;
      break;
    }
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

namespace {

// Buffers of one size that come back when the last slab over them is dropped, on whichever
// thread that happens, to be filled again: warm memory, and no fresh pages for the kernel to
// fault in and clear. Shared by the slabs, which may outlive the stream that made them.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  BufferPool(std::size_t bytes, std::size_t keep) : bytes_(bytes), keep_(keep) {}
  ~BufferPool() {
    for (std::uint8_t* p : free_) delete[] p;
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A slab over a buffer of the pool, given back when its last reference goes. May throw
  // std::bad_alloc.
  Slab Take() {
    std::uint8_t* p = nullptr;
    {
      base::MutexLock lock(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      }
    }
    if (p == nullptr) p = new std::uint8_t[bytes_];
    try {
      return Slab(p, Recycler{shared_from_this()});
    } catch (...) {
      delete[] p;  // the deleter was not taken on
      throw;
    }
  }

 private:
  struct Recycler {
    std::shared_ptr<BufferPool> pool;
    void operator()(std::uint8_t* p) const { pool->Give(p); }
  };
  void Give(std::uint8_t* p) {
    {
      base::MutexLock lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(p);
        return;
      }
    }
    delete[] p;
  }

  const std::size_t bytes_;
  const std::size_t keep_;
  base::Mutex mu_;
  std::vector<std::uint8_t*> free_ GUARDED_BY(mu_);
};

}  // namespace

// Inflates ahead on a thread of its own, into slabs that it hands to the reader whole
// (ReadPiece), or that the reader copies from (Read). The producing thread alone reads the
// inflater; the reader alone holds the slab it reads from and checks the members' trailers
// against the bytes as it takes them; the slabs in between, and how the stream ended, pass
// under the mutex.
class GzipStream::ReadAhead final : public ByteStream {
 public:
  explicit ReadAhead(std::unique_ptr<Inflater> in) : in_(std::move(in)) {}
  ~ReadAhead() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    // The stream never waits for long, so the producer stops after the slab in hand.
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the producing thread; false when no thread can be had (the inflater is then left
  // to be read directly, and checks the trailers itself).
  bool Start() {
    in_->LeaveChecksToReader(true);
    try {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "flowsift-gunzip");
        Run();
      });
    } catch (const std::system_error&) {
      in_->LeaveChecksToReader(false);
      return false;
    }
    return true;
  }
  std::unique_ptr<Inflater> TakeStream() { return std::move(in_); }

  bool HandsOverPieces() const override { return true; }

  std::ptrdiff_t ReadPiece(Piece& out) override {
    if (pos_ == current_.size && !Next()) return error_.empty() ? 0 : -1;
    out.slab = std::move(current_.slab);
    out.begin = kRoom + pos_;
    out.size = current_.size - pos_;
    current_ = Chunk();
    pos_ = 0;
    return static_cast<std::ptrdiff_t>(out.size);
  }

  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
    std::size_t out = 0;
    while (out < n) {
      // Once some bytes are in hand, no wait for more.
      if (pos_ == current_.size && (out > 0 ? !NextIfReady() : !Next())) break;
      const std::size_t k = std::min(n - out, current_.size - pos_);
      std::memcpy(dst + out, current_.slab.get() + kRoom + pos_, k);
      pos_ += k;
      out += k;
    }
    if (out > 0) return static_cast<std::ptrdiff_t>(out);
    return error_.empty() ? 0 : -1;
  }

 private:
  // Bytes inflated into a slab at a time, behind room for the unread end of the slab before.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  // As much room as the reader needs to join a record of up to 64 KiB to the next chunk
  // without a copy of its own.
  static constexpr std::size_t kRoom = std::size_t{80} << 10;
  // Slabs read ahead at most: enough that the inflating thread goes on while the threads
  // after the reader are busy for a while.
  static constexpr std::size_t kChunks = 16;
  struct Chunk {
    Slab slab;
    std::size_t size = 0;       // bytes from kRoom on
    std::uint64_t start = 0;    // offset in the inflated stream of the first
    // The members whose trailers were read while it was filled: their data ends in it, or
    // where it starts.
    std::vector<MemberEnd> ends;
  };

  // Makes the next slab current, waiting for it. False once the stream has ended and every
  // slab is read: its failure becomes this stream's.
  bool Next() { return Advance(/*wait=*/true); }
  // Likewise, but false without waiting when no slab is ready yet (the stream may go on).
  bool NextIfReady() { return Advance(/*wait=*/false); }

  bool Advance(bool wait) {
    Chunk done = std::move(current_);  // given back to the pool outside the lock
    current_ = Chunk();
    pos_ = 0;
    while (current_.size == 0) {
      bool wake = false;
      if (bad_checksum_) {
        error_ = kInvalidChecksum;
        return false;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (ready_.empty() && !wait) return false;
        reader_waits_ = true;
        wake_.wait(lock, [this] { return !ready_.empty() || ended_; });
        reader_waits_ = false;
        if (ready_.empty()) {
          if (failed_) std::rethrow_exception(failed_);
          error_ = end_error_;
          cut_short_ = end_cut_short_;
          return false;
        }
        current_ = std::move(ready_.front());
        ready_.pop_front();
        wake = producer_waits_;
      }
      if (wake) wake_.notify_all();
      Check(current_);
    }
    return true;
  }

  // Checks the members that end in `c` against the bytes before their ends, and counts the
  // rest towards the next. A member that fails ends the stream after its last byte.
  void Check(Chunk& c) {
    std::size_t at = 0;
    auto take = [&](std::size_t to) {
      if (to > at) crc_ = crc32_gzip_refl(crc_, c.slab.get() + kRoom + at, to - at);
      size_ += to - at;
      at = to;
    };
    for (const MemberEnd& e : c.ends) {
      take(static_cast<std::size_t>(e.at - c.start));
      if (crc_ != e.crc || static_cast<std::uint32_t>(size_) != e.size) {
        c.size = at;
        bad_checksum_ = true;
        return;
      }
      crc_ = 0;
      size_ = 0;
    }
    take(c.size);
  }

  void Run() {
    std::shared_ptr<BufferPool> pool;
    std::uint64_t inflated = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        producer_waits_ = true;
        wake_.wait(lock, [this] { return stop_ || ready_.size() < kChunks; });
        producer_waits_ = false;
        if (stop_) return;
      }
      Chunk chunk;
      chunk.start = inflated;
      bool ended = false;
      std::exception_ptr failed;
      try {
        // Kept: the slabs read ahead, those the reader and its packets still hold, and a few more.
        if (!pool) pool = std::make_shared<BufferPool>(kRoom + kChunkBytes, 2 * kChunks);
        chunk.slab = pool->Take();
        std::uint8_t* const at = chunk.slab.get() + kRoom;
        while (chunk.size < kChunkBytes) {
          const std::ptrdiff_t r = in_->Read(at + chunk.size, kChunkBytes - chunk.size);
          in_->TakeMemberEnds(chunk.ends);
          if (r <= 0) {
            ended = true;
            break;
          }
          chunk.size += static_cast<std::size_t>(r);
        }
      } catch (...) {
        failed = std::current_exception();  // out of memory: the reader meets it
        ended = true;
      }
      inflated += chunk.size;
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (chunk.size > 0 || !chunk.ends.empty()) ready_.push_back(std::move(chunk));
        if (ended) {
          ended_ = true;
          end_error_ = in_->error();
          end_cut_short_ = in_->cut_short();
          failed_ = failed;
        }
        wake = reader_waits_;
      }
      if (wake) wake_.notify_all();
      if (ended) return;
    }
  }

  std::unique_ptr<Inflater> in_;   // read by the producing thread only, once it runs
  std::mutex mu_;
  std::condition_variable wake_;   // the producer waits for room, the reader for a slab
  std::deque<Chunk> ready_;        // under mu_: read ahead, in stream order
  bool ended_ = false;             // under mu_: no slab follows those in ready_
  bool stop_ = false;              // under mu_: the reader is gone
  bool reader_waits_ = false;      // under mu_: the reader waits for a slab
  bool producer_waits_ = false;    // under mu_: the producer waits for room
  std::string end_error_;          // under mu_: how the stream ended
  bool end_cut_short_ = false;     // under mu_: the stream ended inside a member
  std::exception_ptr failed_;      // under mu_: what the producer threw
  Chunk current_;                  // the reader's: the slab it reads from
  std::size_t pos_ = 0;            // the reader's: bytes of current_ read
  std::uint32_t crc_ = 0;          // the reader's: of the current member's bytes so far
  std::uint64_t size_ = 0;         // the reader's: the current member's bytes so far
  bool bad_checksum_ = false;      // the reader's: the stream ends with current_
  std::thread thread_;
};

GzipStream::GzipStream(std::unique_ptr<ByteStream> in) : in_(std::move(in)) {}

GzipStream::~GzipStream() = default;

bool GzipStream::Open(std::string& error) {
  auto inflater = std::make_unique<Inflater>(std::move(in_));
  if (!inflater->Open(error)) return false;
  if (inflater->ReadsWithoutWaiting()) {
    auto ahead = std::make_unique<ReadAhead>(std::move(inflater));
    if (ahead->Start()) {
      source_ = std::move(ahead);
      return true;
    }
    source_ = ahead->TakeStream();
    return true;
  }
  source_ = std::move(inflater);
  return true;
}

std::ptrdiff_t GzipStream::Read(std::uint8_t* dst, std::size_t n) {
  if (!source_) return error_.empty() ? 0 : -1;
  const std::ptrdiff_t r = source_->Read(dst, n);
  if (r < 0) error_ = source_->error();
  if (r == 0) cut_short_ = source_->cut_short();
  return r;
}

std::ptrdiff_t GzipStream::ReadPiece(Piece& out) {
  const std::ptrdiff_t r = source_->ReadPiece(out);
  if (r < 0) error_ = source_->error();
  if (r == 0) cut_short_ = source_->cut_short();
  return r;
}

}  // namespace capture
