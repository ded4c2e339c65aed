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
// triggered, also while a read waits on a pipe or terminal.
class FdStream : public ByteStream {
 public:
  explicit FdStream(int fd, std::string name = {}, const ReadInterrupt* interrupt = nullptr);
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override;
  bool ReadsWithoutWaiting() const override { return regular_file_; }
  bool FileAt(FileSpan* at) override;

 private:
  // False once the interrupt is triggered; otherwise waits until a read will not block.
  bool WaitForInput();

  int fd_;
  std::string name_;
  const ReadInterrupt* interrupt_;
  bool may_stall_ = false;  // a read may wait for ever: a pipe, socket or terminal
  int wait_ms_ = -1;        // how long a wait lasts: the socket's receive time-out, if any
  bool regular_file_ = false;
};

}  // namespace capture
