// The end of a regular file: where it simply ends, the stream ends; where the file is shorter
// than it was, it was cut while it was read, and the stream fails.
#include "capture/fd_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

constexpr std::size_t kSize = 1 << 16;

// Reads `stream` to its end in blocks of 4096 bytes; returns the bytes read, -1 on failure.
long ReadToEnd(capture::FdStream& stream) {
  std::vector<std::uint8_t> buf(4096);
  long total = 0;
  for (;;) {
    const std::ptrdiff_t r = stream.Read(buf.data(), buf.size());
    if (r < 0) return -1;
    if (r == 0) return total;
    total += r;
  }
}

TEST(FdStreamEnd, AFileCutWhileItIsReadFails) {
  struct Case {
    const char* intent;
    long cut_before_open;  // -1: not cut
    long read_first;       // bytes read before the change
    long size_after;       // the file's size after the change
    long want;             // bytes read to the end, or -1: "<name> changed while it was read"
  } cases[] = {
      {"ends where it ended at open", -1, 0, kSize, kSize},
      {"cut before it was opened: a capture that ends", kSize / 4, 0, kSize / 4, kSize / 4},
      {"cut ahead of the reader", -1, 4096, kSize / 4, -1},
      {"cut behind the reader", -1, kSize / 2, kSize / 4, -1},
      {"cut to nothing", -1, 4096, 0, -1},
      {"grew while it was read", -1, 4096, 2 * kSize, 2 * kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    testsupport::TempDir dir;
    const std::string path = dir.File("in.pcap");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    if (c.cut_before_open >= 0) {
      ASSERT_EQ(::ftruncate(fd, c.cut_before_open), 0);
    }
    capture::FdStream stream(fd, path);
    std::vector<std::uint8_t> first(static_cast<std::size_t>(c.read_first));
    if (c.read_first > 0) {
      ASSERT_EQ(stream.Read(first.data(), first.size()), c.read_first);
    }
    ASSERT_EQ(::ftruncate(fd, c.size_after), 0);
    const long rest = ReadToEnd(stream);
    EXPECT_EQ(rest < 0 ? -1 : c.read_first + rest, c.want);
    EXPECT_EQ(stream.error(), c.want < 0 ? path + " changed while it was read" : "");
    ::close(fd);
  }
}

}  // namespace
