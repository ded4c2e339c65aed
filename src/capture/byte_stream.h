// Byte streams the capture readers read from, and the stream that puts bytes already taken
// from another back in front of it. The streams themselves: fd_stream.h (a file descriptor)
// and gzip_stream.h (a gzip decompressor over another stream).
//
// A stream is read once, front to back, without seeking, so standard input and pipes work
// like files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/read_interrupt.h"

namespace capture {

// A block of bytes shared by whoever refers to it: the records read into it keep it alive.
using Slab = std::shared_ptr<std::uint8_t[]>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes into `dst`. Returns the count read (> 0), 0 at the end of the input,
  // or -1 on failure, after which error() holds the cause.
  virtual std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) = 0;
  const std::string& error() const { return error_; }
  // True once the input has ended, without failing, inside a unit of the stream's own
  // framing (a gzip member): the bytes it gave end early, wherever the reader above stands.
  bool cut_short() const { return cut_short_; }
  // True when no read waits on another process or device for long (a regular file, bytes in
  // memory): such a stream may be read ahead on another thread, which can always be stopped.
  virtual bool ReadsWithoutWaiting() const { return false; }

  // Where the rest of the stream lies, for a reader that maps it instead of reading it: when
  // its next bytes are those of a regular file from `offset` on, sets the fields and returns
  // true (the stream is then not to be read again unless the file is first positioned with
  // lseek at the offset where reading goes on).
  struct FileSpan {
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t size_at_open = 0;  // the file's size when the stream was opened
    const ReadInterrupt* interrupt = nullptr;
  };
  virtual bool FileAt(FileSpan* at) { return false; }

 protected:
  std::string error_;
  bool cut_short_ = false;
};

// Returns `prefix`, then the rest of `rest`: bytes taken from a stream to look at its start
// go back in front of it, so that a reader sees the input from its first byte.
class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, std::unique_ptr<ByteStream> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  bool ReadsWithoutWaiting() const override { return rest_->ReadsWithoutWaiting(); }
  // Only once the prefix is read: its bytes need not be the file's.
  bool FileAt(FileSpan* at) override { return prefix_pos_ == prefix_.size() && rest_->FileAt(at); }

 private:
  // Takes on the rest's failure or how it ended, after a read of the rest that returned `r`.
  std::ptrdiff_t Took(std::ptrdiff_t r);

  std::vector<std::uint8_t> prefix_;
  std::size_t prefix_pos_ = 0;
  std::unique_ptr<ByteStream> rest_;
};

// Reads until `n` bytes are in `dst` or the stream ends. Returns the count read, or -1 on
// failure (the stream's error() holds the cause).
std::ptrdiff_t ReadFull(ByteStream& in, std::uint8_t* dst, std::size_t n);

}  // namespace capture
