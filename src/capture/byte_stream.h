// Byte streams the capture readers read from: a file descriptor (with the bytes already
// taken from it put back in front) and a gzip decompressor over another stream.
//
// A stream is read once, front to back, without seeking, so standard input and pipes work
// like files.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/read_interrupt.h"

namespace capture {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes into `dst`. Returns the count read (> 0), 0 at the end of the input,
  // or -1 on failure, after which error() holds the cause.
  virtual std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) = 0;
  const std::string& error() const { return error_; }

  // Where the rest of the stream lies, for a reader that maps it instead of reading it: when
  // its next bytes are those of a regular file from `offset` on, sets the three and returns
  // true (the stream is then not to be read again unless the file is first positioned with
  // lseek at the offset where reading goes on).
  struct FileSpan {
    int fd = -1;
    std::int64_t offset = 0;
    const ReadInterrupt* interrupt = nullptr;
  };
  virtual bool FileAt(FileSpan* at) { return false; }

 protected:
  std::string error_;
};

// Reads `fd` (not closed here). A failed read is reported as "read <name>: <cause>", or as
// the cause alone when no name is given. With an `interrupt`, the stream ends once it is
// triggered, also while a read waits on a pipe or terminal.
class FdStream : public ByteStream {
 public:
  explicit FdStream(int fd, std::string name = {}, const ReadInterrupt* interrupt = nullptr);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  bool FileAt(FileSpan* at) override;  // mapped_window.cc

 private:
  // False once the interrupt is triggered; otherwise waits until a read will not block.
  bool WaitForInput();

  int fd_;
  std::string name_;
  const ReadInterrupt* interrupt_;
  bool may_stall_ = false;  // a read may wait for ever: a pipe, socket or terminal
  int wait_ms_ = -1;        // how long a wait lasts: the socket's receive time-out, if any
};

// Returns `prefix`, then the rest of `rest`: bytes taken from a stream to look at its start
// go back in front of it, so that a reader sees the input from its first byte.
class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  // Only once the prefix is read: its bytes need not be the file's.
  bool FileAt(FileSpan* at) override { return prefix_pos_ == prefix_.size() && rest_->FileAt(at); }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t prefix_pos_ = 0;
  std::unique_ptr<ByteStream> rest_;
};

// Reads until `n` bytes are in `dst` or the stream ends. Returns the count read, or -1 on
// failure (the stream's error() holds the cause).
std::ptrdiff_t ReadFull(ByteStream& in, std::uint8_t* dst, std::size_t n);

// Decompresses a gzip stream (RFC 1952). Members that follow one another are read as one
// stream, as gzip itself does when it decompresses concatenated files; zero bytes from the end
// of a member to the end of the input are padding and end the stream cleanly.
class GzipStream : public ByteStream {
 public:
  explicit GzipStream(std::unique_ptr<ByteStream> in);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Checks the first member's header. On failure returns false and sets `error` to
  // "gzip: invalid header", "unexpected EOF" or the underlying read error.
  bool Open(std::string& error);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;

 private:
  // Reads more compressed bytes behind the unread ones; false at the end or on failure.
  bool Refill();
  bool CheckHeader(std::string& error);
  // Consumes zero bytes after a member up to the end of the input; any other byte among them
  // is a damaged stream ("gzip: invalid header" in error_).
  void SkipZeroPadding();

  std::unique_ptr<ByteStream> in_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;  // unread compressed bytes
  bool in_eof_ = false;
  bool done_ = false;
  bool member_ended_ = false;
  z_stream zs_{};
  bool zs_ready_ = false;
};

}  // namespace capture
