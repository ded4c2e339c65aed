#include "capture/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "capture/os_error.h"

namespace capture {

FdStream::FdStream(int fd, std::string name, const ReadInterrupt* interrupt, bool mappable)
    : fd_(fd), name_(std::move(name)), interrupt_(interrupt), mappable_(mappable) {
  struct stat file;
  regular_file_ = ::fstat(fd_, &file) == 0 && S_ISREG(file.st_mode);
  if (regular_file_) size_at_open_ = file.st_size;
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
    if (r == 0 && Shrank()) {
      error_ = (name_.empty() ? std::string("the capture") : name_) + " changed while it was read";
      return -1;
    }
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    error_ = name_.empty() ? OsErrorText(errno) : OsErrorText("read", name_, errno);
    return -1;
  }
}

bool FdStream::FileAt(FileSpan* at) {
  if (!mappable_) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return false;
  at->fd = fd_;
  at->offset = pos;
  at->size_at_open = size_at_open_;
  at->interrupt = interrupt_;
  return true;
}

bool FdStream::Shrank() const {
  // A file that told no size when it was opened (a /proc file, say) tells nothing by it later.
  if (!regular_file_ || size_at_open_ == 0) return false;
  struct stat st;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  return ::fstat(fd_, &st) == 0 && (st.st_size < size_at_open_ || (at >= 0 && st.st_size < at));
}

}  // namespace capture
