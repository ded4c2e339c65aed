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

namespace capture {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes into `dst`. Returns the count read (> 0), 0 at the end of the input,
  // or -1 on failure, after which error() holds the cause.
  virtual std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Reads `fd` (not closed here), after first returning `prefix`.
class FdStream : public ByteStream {
 public:
  FdStream(int fd, std::vector<std::uint8_t> prefix) : fd_(fd), prefix_(std::move(prefix)) {}
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;

 private:
  int fd_;
  std::vector<std::uint8_t> prefix_;
  std::size_t prefix_pos_ = 0;
};

// The text of an errno value as the capture errors write it ("is a directory").
std::string ErrnoText(int err);

// Decompresses a gzip stream (RFC 1952). Members that follow one another are read as one
// stream, as gzip itself does when it decompresses concatenated files.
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
