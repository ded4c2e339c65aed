// Output files opened at start-up: nothing is emptied before the check, the checked files are
// the ones written, and an output that cannot be opened is reported in creation order.
#include "core/output_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace {

using core::OutputFiles;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A capture descriptor that is no output: standard input of the test.
constexpr int kCaptureFd = STDIN_FILENO;

TEST(OutputFiles, ExistingOutputsAreEmptiedOnlyAfterTheCheckAndWrittenThroughTheCheckedFile) {
  TempDir dir;
  const OutputFiles::Paths paths{dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")};
  WriteText(paths.flows, "old flows rows\n");
  WriteText(paths.packets, "old packets rows\n");
  OutputFiles out;
  ASSERT_EQ(out.Open(kCaptureFd, "-", paths), "");
  EXPECT_EQ(ReadFile(paths.flows), "old flows rows\n");
  EXPECT_TRUE(FileExists(paths.dns_obs));
  // The name now leads elsewhere; the writer still has the file that was checked.
  ASSERT_EQ(::rename(paths.flows.c_str(), dir.File("moved.csv").c_str()), 0);
  WriteText(paths.flows, "a file put in its place\n");
  OutputFiles::Csv failed;
  std::string error;
  ASSERT_TRUE(out.Truncate(failed, error)) << error;
  EXPECT_EQ(ReadFile(paths.packets), "");
  auto w = out.TakeWriter(OutputFiles::kFlows);
  w->WriteRow({"new"});
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(ReadFile(dir.File("moved.csv")), "new\n");
  EXPECT_EQ(ReadFile(paths.flows), "a file put in its place\n");
}

TEST(OutputFiles, OutputThatCannotBeOpenedIsReportedAfterTheOnesBeforeIt) {
  TempDir dir;
  const OutputFiles::Paths paths{dir.File("f.csv"), dir.File("missing/p.csv"), dir.File("d.csv"), dir.File("j.json")};
  WriteText(paths.dns_obs, "old\n");
  OutputFiles out;
  ASSERT_EQ(out.Open(kCaptureFd, "-", paths), "");
  OutputFiles::Csv failed;
  std::string error;
  EXPECT_FALSE(out.Truncate(failed, error));
  EXPECT_EQ(failed, OutputFiles::kPackets);
  EXPECT_EQ(error, "open " + paths.packets + ": no such file or directory");
  EXPECT_EQ(ReadFile(paths.dns_obs), "");  // created and emptied in order before it
  EXPECT_FALSE(FileExists(paths.flows));   // comes after it: never tried
}

TEST(OutputFiles, FifoWithoutReaderIsOpenedOnceTheCheckIsDone) {
  TempDir dir;
  const OutputFiles::Paths paths{dir.File("f.csv"), dir.File("p.csv"), dir.File("fifo"), dir.File("j.json")};
  ASSERT_EQ(::mkfifo(paths.dns_obs.c_str(), 0644), 0);
  OutputFiles out;
  ASSERT_EQ(out.Open(kCaptureFd, "-", paths), "");  // returns with no reader
  std::string got;
  std::thread reader([&] { got = ReadFile(paths.dns_obs); });
  bool stopped = true;
  ASSERT_EQ(out.AwaitReaders(nullptr, stopped), "");  // waits for the reader
  EXPECT_FALSE(stopped);
  OutputFiles::Csv failed;
  std::string error;
  ASSERT_TRUE(out.Truncate(failed, error)) << error;
  auto w = out.TakeWriter(OutputFiles::kDnsObs);
  w->WriteRow({"through", "the fifo"});
  EXPECT_EQ(w->Close(), "");
  reader.join();
  EXPECT_EQ(got, "through,the fifo\n");
}

// The FIFO is opened again by its name once the check is done; whatever the name leads to by
// then is checked like every other output before anything is emptied.
TEST(OutputFiles, FifoOpenedAgainIsCheckedAgain) {
  struct Case {
    const char* intent;
    bool capture;  // the name comes to hold a capture; else the flows CSV
  } cases[] = {{"another output", false}, {"a capture", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    const OutputFiles::Paths paths{dir.File("f.csv"), dir.File("p.csv"), dir.File("fifo"), dir.File("j.json")};
    ASSERT_EQ(::mkfifo(paths.dns_obs.c_str(), 0644), 0);
    WriteText(paths.flows, "rows of an earlier run\n");
    const std::string other = c.capture ? dir.File("other.pcap") : paths.flows;
    if (c.capture) testsupport::PcapWriter().WriteFile(other);
    const std::string before = ReadFile(other);
    OutputFiles out;
    ASSERT_EQ(out.Open(kCaptureFd, "-", paths), "");
    ASSERT_EQ(::unlink(paths.dns_obs.c_str()), 0);
    ASSERT_EQ(::link(other.c_str(), paths.dns_obs.c_str()), 0);
    bool stopped = true;
    const std::string stop = out.AwaitReaders(nullptr, stopped);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(stop, c.capture ? "Output is a capture file: " + paths.dns_obs
                              : "Two outputs are the same file: " + paths.flows + " and " + paths.dns_obs);
    EXPECT_EQ(ReadFile(other), before);
    EXPECT_EQ(ReadFile(paths.flows), "rows of an earlier run\n");
  }
}

// Files are named after the flows path only where a regular file is or may be made: judged from
// what the name is and from the folder it really lies in, without opening anything.
TEST(CanNameFilesAfter, RegularFilesToBeOutsideDevAndProc) {
  TempDir dir;
  WriteText(dir.File("old.csv"), "rows\n");
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev", dir.File("devices").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.File("to-null").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    const char* intent;
  } cases[] = {
      {dir.File("old.csv"), true, "an existing regular file"},
      {dir.File("new.csv"), true, "a name not taken yet"},
      {"relative-name.csv", true, "a name in the working folder"},
      {dir.File("missing/f.csv"), true, "a folder that does not exist: its open fails later"},
      {dir.path(), true, "a folder: its open fails later"},
      {dir.File("fifo"), false, "a FIFO"},
      {dir.File("to-null"), false, "a link to a device"},
      {"/dev/null", false, "a device"},
      {"/dev/stdout", false, "standard output, whatever it leads to"},
      {"/dev/new.csv", false, "a name not taken yet in /dev"},
      {"/proc/self/fd/1", false, "a descriptor through /proc"},
      {dir.File("devices/new.csv"), false, "a folder that is /dev through a link"},
      {"/dev/no-such-folder/x.csv", false, "a folder that does not exist, judged as written"},
  };
  for (const Case& c : cases) EXPECT_EQ(core::CanNameFilesAfter(c.path), c.ok) << c.intent << ": " << c.path;
  // Kept apart from the others: a folder of ordinary files, on a machine that has it.
  if (FileExists("/dev/shm")) {
    EXPECT_TRUE(core::CanNameFilesAfter("/dev/shm/flows.csv"));
  }
}

}  // namespace
