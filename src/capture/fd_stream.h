// The byte stream over a file descriptor: a file, standard input, a pipe or a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/byte_stream.h"
#include "capture/read_interrupt.h"

namespace capture {

// Reads `fd` (not closed here). A failed read is reported as "read <name>: <cause>", or as
// the cause alone when no name is given. With an `interrupt`, the stream ends once it is
// triggered, also while a read waits on a pipe or terminal. A regular file that ends below its
// size when it was opened, or below what was already read from it, was cut while it was read:
// that end is a failure, "<name> changed while it was read", not the capture's end.
class FdStream : public ByteStream {
 public:
  // `mappable` false: FileAt tells no file, so a regular file is read, never mapped.
  explicit FdStream(int fd, std::string name = {}, const ReadInterrupt* interrupt = nullptr, bool mappable = true);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  bool ReadsWithoutWaiting() const override { return regular_file_; }
  bool FileAt(FileSpan* at) override;

 private:
  // False once the interrupt is triggered; otherwise waits until a read will not block.
  bool WaitForInput();
  // At the file's end: true when a regular file is now shorter than it was.
  bool Shrank() const;

  int fd_;
  std::string name_;
  const ReadInterrupt* interrupt_;
  bool may_stall_ = false;  // a read may wait for ever: a pipe, socket or terminal
  int wait_ms_ = -1;        // how long a wait lasts: the socket's receive time-out, if any
  bool regular_file_ = false;
  bool mappable_ = true;
  std::int64_t size_at_open_ = 0;
};

}  // namespace capture
