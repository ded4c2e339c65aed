#include "capture/read_interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace capture {

ReadInterrupt::ReadInterrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadInterrupt::~ReadInterrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void ReadInterrupt::Trigger() {
  triggered_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only ever grows from zero, so this cannot fail in a way that matters: a
  // counter that is already non-zero is readable either way.
  [[maybe_unused]] const ssize_t r = ::write(fd_, &one, sizeof one);
}

}  // namespace capture
