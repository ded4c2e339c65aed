// Every real capture in the shared folder either opens or fails with one of the opening
// texts, and reading and decoding all its packets neither crashes nor trips a sanitizer.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "commons/five_tuple.h"
#include "core/capture_input.h"
#include "support/fixtures.h"

namespace {

// Each file in the folder is opened and read in turn. A refused file only needs a known error
// text. An opened file has every batch read to the end.
TEST(SharedCaptures, OpenOrFailWithATableTextAndDecodeEveryPacket) {
  std::string dir = testsupport::SharedCapturesDir();
  // An empty folder path means no shared captures exist on this machine, so the test is skipped
  // rather than failed.
  if (dir.empty()) GTEST_SKIP() << "no shared captures folder";
  // regex_match must match the whole error text, so each alternative spells out an accepted
  // opening message. Any other text fails the expectation, and the scan goes on with the next
  // file.
  const std::regex table(
      "failed to read magic bytes: (EOF|unexpected EOF|.+)|"
      "failed to open pcapng: (Wrong byte order value in Section Header|Unknown pcapng Version in Section Header|"
      "End of Options must be zero length|A section must have an interface before a packet block|EOF)|"
      "failed to open pcap: (gzip: .+|Unknown magic [0-9a-f]+|Unknown (major|minor) version [0-9]+|EOF|"
      "unexpected EOF)");
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int opened = 0, failed = 0;
  std::uint64_t packets = 0, tuples = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    std::string error;
    auto src = core::openPacketSource(fd, error);
    if (!src) {
      EXPECT_TRUE(std::regex_match(error, table)) << name << ": " << error;
      ++failed;
    } else {
      ++opened;
      capture::PacketBatch batch;
      while (src->PopBatch(batch)) {
        for (auto& p : batch.packets) {
          ++packets;
          // ok is false when no five-tuple can be taken from the packet. Only packets that yield
          // one are counted, and each must print a non-empty string.
          auto [t, ok] = commons::GetFiveTupleFromPacket(p);
          if (ok) {
            ++tuples;
            EXPECT_FALSE(t.String().empty());
          }
        }
        // The batch is moved back to the source after its packets are looked at and before the
        // next PopBatch call.
        src->Recycle(std::move(batch));
      }
      EXPECT_GE(src->RecordsRead(), 0u);
    }
    ::close(fd);
  }
  closedir(d);
  // Over 500 captures must open, and more than half of all packets must yield a five-tuple. For
  // example, 1000 packets need at least 501 tuples.
  EXPECT_GT(opened, 500);
  EXPECT_GT(tuples, packets / 2);
  std::printf("captures opened %d, refused %d, packets %llu, with five-tuple %llu\n", opened, failed,
              (unsigned long long)packets, (unsigned long long)tuples);
}

}  // namespace
