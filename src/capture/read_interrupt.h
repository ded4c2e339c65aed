// Ends a capture's input early from another thread, as if the input had ended there.
//
// A reader that waits for bytes on a pipe, a FIFO or a terminal may wait for ever; it waits on
// the input and on this object together, so that a trigger wakes it. From the trigger on,
// every read of a stream that watches it sees the end of the input.
#pragma once

#include <atomic>

namespace capture {

class ReadInterrupt {
 public:
  ReadInterrupt();
  ~ReadInterrupt();
  ReadInterrupt(const ReadInterrupt&) = delete;
  ReadInterrupt& operator=(const ReadInterrupt&) = delete;

  // Any thread, any number of times.
  void Trigger();
  bool triggered() const { return triggered_.load(std::memory_order_acquire); }
  // Readable once triggered; -1 when no descriptor could be made, in which case a reader
  // already waiting on its input is not woken (it sees the end at its next read).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> triggered_{false};
  int fd_;
};

}  // namespace capture
