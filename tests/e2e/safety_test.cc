// End-to-end runs that must not destroy the capture or an output, and must not report a
// failure as success: output paths that meet the capture or each other, the diagnostics
// file's temporary name and devices, read failures after opening, running out of memory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_helpers.h"
#include "commons/sanitizers.h"
#include "support/fixtures.h"
#include "support/run_output.h"

extern char** environ;

namespace {

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunFlowsift;
using testsupport::TempDir;

bool IsOneLogLine(const std::string& err, const std::string& message_regex) {
  return std::regex_match(err, std::regex(testsupport::kLogPrefix + message_regex + "\n"));
}

// Every name under `dir`, folders walked (symbolic links are not), relative to `dir`.
std::set<std::string> Listing(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.insert(prefix + name);
      struct stat st;
      if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        names.merge(Listing(dir + "/" + name, prefix + name + "/"));
      }
    }
    closedir(d);
  }
  return names;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// Flows of four packets with distinct payloads, so that a compressed copy has deflate data
// throughout; `n` packets.
testsupport::PcapWriter ManyFlows(int n) {
  testsupport::PcapWriter w;
  for (int i = 0; i < n; ++i) {
    Bytes payload(200);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i * 7 + k * k);
    w.Add(1700000000 + i / 10, (i % 10) * 1000,
          testsupport::EthTcp("10.0.0.1", "10.0.0.2", static_cast<std::uint16_t>(20000 + i / 4), 443, 1000,
                              testsupport::kAck, payload));
  }
  return w;
}

bool IsCharDevice(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A character device like /dev/null, made in the test's own folder; false when this process
// may not make devices.
bool MakeNullDevice(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

// ----- output paths that meet the capture or each other -----

TEST(OutputSafety, CaptureGivenAsAnOutputIsLeftAloneAndNothingIsCreated) {
  const char* kOutputs[] = {"flows", "packets", "dns", "diagnostics"};
  const char* kSpellings[] = {"same path", "another spelling", "hard link", "symbolic link"};
  for (int which = 0; which < 4; ++which) {
    for (const char* spelling : kSpellings) {
      SCOPED_TRACE(std::string(kOutputs[which]) + ", " + spelling);
      TempDir dir;
      const std::string pcap = dir.File("in.pcap");
      testsupport::PcapWriter()
          .Add(1700000000, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 1, 2, 3, 0))
          .WriteFile(pcap);
      const std::string before = ReadFile(pcap);
      std::string alias = pcap;
      if (std::string(spelling) == "another spelling") alias = dir.path() + "/./in.pcap";
      if (std::string(spelling) == "hard link") {
        ASSERT_EQ(::link(pcap.c_str(), (alias = dir.File("hard")).c_str()), 0);
      }
      if (std::string(spelling) == "symbolic link") {
        ASSERT_EQ(::symlink("in.pcap", (alias = dir.File("sym")).c_str()), 0);
      }
      const std::set<std::string> listing = Listing(dir.path());
      std::vector<std::string> args = {pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                                       dir.File("j.json")};
      args[1 + which] = alias;
      auto r = RunFlowsift(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(IsOneLogLine(r.err, "Output is the capture file: " + testsupport::EscapeRegex(alias) + " and " + testsupport::EscapeRegex(pcap)))
          << r.err;
      EXPECT_EQ(ReadFile(pcap), before);
      EXPECT_EQ(Listing(dir.path()), listing);
    }
  }
}

TEST(OutputSafety, CaptureOnStandardInputIsProtectedToo) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  testsupport::PcapWriter().Add(1700000000, 0, Bytes(60, 1)).WriteFile(pcap);
  const std::string before = ReadFile(pcap);
  const std::string cmd = testsupport::FlowsiftBinary() + " - " + dir.File("f.csv") + " " + pcap + " < " + pcap;
  auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(r.err, "Output is the capture file: " + testsupport::EscapeRegex(pcap) + " and -")) << r.err;
  EXPECT_EQ(ReadFile(pcap), before);
  EXPECT_FALSE(FileExists(dir.File("f.csv")));
}

TEST(OutputSafety, TwoOutputsThatAreOneFileStopTheRun) {
  struct Case {
    const char* intent;
    int first, second;        // positions among flows, packets, dns, diagnostics
    const char* second_path;  // how the second names the first's file
    const char* first_path = "out.csv";
  } cases[] = {
      {"same new path", 1, 2, "out.csv"},
      {"new path, another spelling", 1, 3, "sub/../out.csv"},
      {"existing file by a symbolic link", 2, 3, "link.csv"},
      {"existing file by a hard link", 1, 2, "hard.csv"},
      {"diagnostics temporary file", 1, 4, "out"},  // the JSON's temp file would be out.tmp
      // lnk/.. is deep, not the folder lnk stands in: only the kernel's walk tells.
      {"new path, .. after a symbolic link to a folder", 1, 2, "lnk/../out.csv", "deep/out.csv"},
      {"new path, .. after a symbolic link, diagnostics", 2, 4, "lnk/../out.csv", "deep/out.csv"},
      {"new path behind a dangling symbolic link", 1, 3, "deep/dangling", "deep/target.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    const std::string pcap = dir.File("in.pcap");
    testsupport::PcapWriter().WriteFile(pcap);
    ::mkdir(dir.File("sub").c_str(), 0755);
    ASSERT_EQ(::mkdir(dir.File("deep").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("deep/er").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("deep/er", dir.File("lnk").c_str()), 0);
    ASSERT_EQ(::symlink("target.csv", dir.File("deep/dangling").c_str()), 0);
    std::vector<std::string> args = {pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")};
    std::string first = dir.path() + "/" + c.first_path;
    if (std::string(c.intent).find("existing") != std::string::npos) {
      testsupport::PcapWriter().WriteFile(first);  // any content: it must survive
      ASSERT_EQ(::symlink("out.csv", dir.File("link.csv").c_str()), 0);
      ASSERT_EQ(::link(first.c_str(), dir.File("hard.csv").c_str()), 0);
    }
    if (std::string(c.intent).find("temporary") != std::string::npos) first = dir.File("out.tmp");
    args[c.first] = first;
    args[c.second] = dir.path() + "/" + c.second_path;
    const std::string before = FileExists(first) ? ReadFile(first) : "";
    const std::set<std::string> listing = Listing(dir.path());
    auto r = RunFlowsift(args);
    EXPECT_EQ(r.status, 1);
    const std::string second = std::string(c.intent).find("temporary") != std::string::npos
                                   ? testsupport::EscapeRegex(args[4] + ".tmp (temporary file of " + args[4] + ")")
                                   : testsupport::EscapeRegex(args[c.second]);
    EXPECT_TRUE(IsOneLogLine(r.err, "Two outputs are the same file: " + testsupport::EscapeRegex(args[c.first]) + " and " + second))
        << r.err;
    EXPECT_EQ(Listing(dir.path()), listing);
    if (!before.empty()) {
      EXPECT_EQ(ReadFile(first), before);
    }
  }
}

// /proc/self/fd/N names whatever the process has open as N: the capture, or an output opened
// before it. The run starts with no descriptor but the standard three, and the names are tried
// in turn up to the one that reaches the DNS observations file, the first output opened.
TEST(OutputSafety, OutputNamedByAnOpenDescriptorOfTheRun) {
  bool met_dns = false;
  for (int fd = 3; fd < 32 && !met_dns; ++fd) {
    SCOPED_TRACE(fd);
    TempDir dir;
    const std::string pcap = dir.File("in.pcap");
    ManyFlows(20).WriteFile(pcap);
    const std::set<std::string> listing = Listing(dir.path());
    const std::string alias = "/proc/self/fd/" + std::to_string(fd);
    const std::string cmd =
        R"(for f in /proc/self/fd/*; do n=${f##*/}; if [ "$n" -gt 2 ]; then eval "exec $n>&-" 2>/dev/null; fi; done; )"
        "exec " +
        testsupport::FlowsiftBinary() + " " + pcap + " " + dir.File("f.csv") + " " + alias + " " + dir.File("d.csv") +
        " " + dir.File("j.json");
    auto r = testsupport::RunProgram({"/bin/bash", "-c", cmd});
    EXPECT_EQ(r.status, 1) << r.err;
    met_dns =
        IsOneLogLine(r.err, "Two outputs are the same file: " + testsupport::EscapeRegex(alias) + " and " + testsupport::EscapeRegex(dir.File("d.csv")));
    if (met_dns) {
      EXPECT_EQ(Listing(dir.path()), listing);
    }
  }
  EXPECT_TRUE(met_dns);
}

// Undoes a bind mount when the test ends.
struct BindMount {
  std::string at;
  ~BindMount() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(OutputSafety, SameFolderThroughABindMount) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("b").c_str(), 0755), 0);
  BindMount bind;
  if (::mount(dir.File("a").c_str(), dir.File("b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  bind.at = dir.File("b");
  const std::string pcap = dir.File("in.pcap");
  ManyFlows(20).WriteFile(pcap);
  auto r = RunFlowsift({pcap, dir.File("a/f.csv"), dir.File("b/f.csv"), dir.File("d.csv"), dir.File("j.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(
      r.err, "Two outputs are the same file: " + testsupport::EscapeRegex(dir.File("a/f.csv")) + " and " + testsupport::EscapeRegex(dir.File("b/f.csv"))))
      << r.err;
  EXPECT_FALSE(FileExists(dir.File("a/f.csv")));
  EXPECT_FALSE(FileExists(dir.File("d.csv")));
}

TEST(OutputSafety, FifoWithoutReaderDoesNotHoldUpTheCheck) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap"), fifo = dir.File("fifo");
  testsupport::PcapWriter().WriteFile(pcap);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Nobody reads the FIFO: waiting for a reader before the clash is seen would hang here.
  auto r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("f.csv"), fifo, dir.File("j.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(
      r.err, "Two outputs are the same file: " + testsupport::EscapeRegex(dir.File("f.csv")) + " and " + testsupport::EscapeRegex(dir.File("f.csv"))))
      << r.err;
}

TEST(OutputSafety, CaptureAtAnOutputPathIsNotOverwritten) {
  const Bytes pcap_le = ManyFlows(3).bytes();
  auto with_magic = [&](std::initializer_list<std::uint8_t> magic) {
    Bytes b = pcap_le;
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
  };
  capturetest::PcapngWriter ng;
  ng.Section().Interface(1);
  struct Case {
    const char* intent;
    Bytes content;
    int at;            // position among flows, packets, dns, diagnostics
    bool stop = true;  // false: an ordinary file, replaced as before
  } cases[] = {
      {"classic pcap, little-endian, microseconds", pcap_le, 2},
      {"classic pcap, big-endian, microseconds", with_magic({0xA1, 0xB2, 0xC3, 0xD4}), 1},
      {"classic pcap, little-endian, nanoseconds", with_magic({0x4D, 0x3C, 0xB2, 0xA1}), 3},
      {"classic pcap, big-endian, nanoseconds", with_magic({0xA1, 0xB2, 0x3C, 0x4D}), 2},
      {"pcapng", ng.bytes(), 2},
      {"gzip", capturetest::Gzip(pcap_le), 1},
      {"capture at the diagnostics path, which a rename would replace", capturetest::Gzip(pcap_le), 4},
      {"a CSV of an earlier run", testsupport::ToBytes("FlowId,FiveTuple\n1,x\n"), 2, false},
      {"a file of one byte of the gzip signature", Bytes{0x1F}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    const std::string pcap = dir.File("in.pcap");
    ManyFlows(20).WriteFile(pcap);
    std::vector<std::string> args = {pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")};
    const std::string second = dir.File("second");
    WriteBytes(second, c.content);
    args[c.at] = second;
    const std::set<std::string> listing = Listing(dir.path());
    auto r = RunFlowsift(args);
    if (c.stop) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(IsOneLogLine(r.err, "Output is a capture file: " + testsupport::EscapeRegex(second))) << r.err;
      EXPECT_EQ(ReadFile(second), std::string(c.content.begin(), c.content.end()));
      EXPECT_EQ(Listing(dir.path()), listing);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(second).find(std::string(c.content.begin(), c.content.end())), std::string::npos);
    }
  }
}

// A capture that a symbolic link at an output path leads to would be written through: by a
// CSV, and by the diagnostics document, which replaces the file the link leads to.
TEST(OutputSafety, CaptureBehindASymbolicLink) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap"), other = dir.File("other.pcap");
  ManyFlows(20).WriteFile(pcap);
  ManyFlows(4).WriteFile(other);
  const std::string before = ReadFile(other);
  ASSERT_EQ(::symlink("other.pcap", dir.File("link").c_str()), 0);
  auto r = RunFlowsift({pcap, dir.File("link"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(r.err, "Output is a capture file: " + testsupport::EscapeRegex(dir.File("link")))) << r.err;
  EXPECT_EQ(ReadFile(other), before);
  r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("link")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(r.err, "Output is a capture file: " + testsupport::EscapeRegex(dir.File("link")))) << r.err;
  EXPECT_EQ(ReadFile(other), before);
}

TEST(OutputSafety, DevicesMayBeSharedAndStayDevices) {
  TempDir dir;
  const std::string dev = dir.File("null");
  if (!MakeNullDevice(dev)) GTEST_SKIP() << "cannot make a device here";
  const std::string pcap = dir.File("in.pcap");
  ManyFlows(20).WriteFile(pcap);
  // The device as the DNS and diagnostics outputs: no temporary file, no rename over it.
  auto r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("p.csv"), dev, dev});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(IsCharDevice(dev));
  EXPECT_FALSE(FileExists(dev + ".tmp"));
  EXPECT_NE(ReadFile(dir.File("f.csv")), "");
  // Also as the two CSVs.
  r = RunFlowsift({pcap, dev, dev, dir.File("d.csv"), dir.File("j.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsCharDevice(dev));
}

// ----- the diagnostics file -----

TEST(DiagnosticsFile, SymbolicLinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap"), diag = dir.File("j.json"), target = dir.File("precious");
  testsupport::PcapWriter().WriteFile(pcap);
  {
    FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep me", f);
    std::fclose(f);
  }
  ASSERT_EQ(::symlink(target.c_str(), (diag + ".tmp").c_str()), 0);
  auto r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), diag});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(target), "keep me");
  struct stat st;
  ASSERT_EQ(::lstat(diag.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(diag).back(), '}');
  EXPECT_FALSE(FileExists(diag + ".tmp"));
}

TEST(DiagnosticsFile, StaleDocumentIsGoneAfterARunThatFails) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap"), diag = dir.File("j.json");
  testsupport::PcapWriter().WriteFile(pcap);
  {
    FILE* f = std::fopen(diag.c_str(), "w");
    std::fputs("{\"from\": \"an earlier run\"}", f);
    std::fclose(f);
  }
  // The flows CSV cannot be created: the run stops after it has created the DNS CSV.
  auto r = RunFlowsift({pcap, dir.File("missing/f.csv"), dir.File("p.csv"), dir.File("d.csv"), diag});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(FileExists(dir.File("d.csv")));
  EXPECT_FALSE(FileExists(diag));
  // Behind a symbolic link, the link stays and the earlier document in its file is gone.
  WriteBytes(dir.File("real.json"), testsupport::ToBytes("{\"from\": \"an earlier run\"}"));
  ASSERT_EQ(::symlink("real.json", diag.c_str()), 0);
  r = RunFlowsift({pcap, dir.File("missing/f.csv"), dir.File("p.csv"), dir.File("d.csv"), diag});
  EXPECT_EQ(r.status, 1);
  struct stat st;
  ASSERT_EQ(::lstat(diag.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("real.json")), "");
}

// Sets the immutable attribute on a file or folder (it cannot be removed, nor a name in the
// folder added or removed, by root either) and clears it when the test ends.
struct Immutable {
  std::string path;
  bool set = false;
  explicit Immutable(std::string p) : path(std::move(p)) { set = Flag(true); }
  ~Immutable() {
    if (set) Flag(false);
  }
  bool Flag(bool on) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
};

// An earlier run's document that cannot be removed would stand beside this run's CSVs as if
// it were theirs: the run stops before any CSV is touched, and removes those it created.
TEST(DiagnosticsFile, StaleDocumentThatCannotBeRemovedStopsTheRun) {
  struct Case {
    const char* intent;
    bool folder;        // the folder is immutable, else the document itself
    bool earlier_csvs;  // the CSVs of an earlier run are there
  } cases[] = {
      {"folder that takes no change of names, CSVs of an earlier run in it", true, true},
      {"document that cannot be removed, no CSV yet", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    const std::string pcap = dir.File("in.pcap");
    ManyFlows(20).WriteFile(pcap);
    ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
    const std::vector<std::string> outputs = {dir.File("out/f.csv"), dir.File("out/p.csv"), dir.File("out/d.csv"),
                                              dir.File("out/j.json")};
    for (const std::string& path : outputs) {
      if (c.earlier_csvs || path == outputs[3]) WriteBytes(path, testsupport::ToBytes("from an earlier run\n"));
    }
    const std::set<std::string> listing = Listing(dir.path());
    Immutable fixed(c.folder ? dir.File("out") : outputs[3]);
    if (!fixed.set) GTEST_SKIP() << "this file system has no immutable attribute";
    auto r = RunFlowsift({pcap, outputs[0], outputs[1], outputs[2], outputs[3]});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsOneLogLine(r.err, "Failed to remove stale diagnostics:remove " + testsupport::EscapeRegex(outputs[3]) +
                                        ": operation not permitted"))
        << r.err;
    EXPECT_EQ(Listing(dir.path()), listing);
    for (const std::string& path : outputs) {
      if (FileExists(path)) {
        EXPECT_EQ(ReadFile(path), "from an earlier run\n") << path;
      }
    }
  }
}

TEST(DiagnosticsFile, FailedWriteLeavesNoTemporaryFile) {
  // ThreadSanitizer's runtime writes a file of its own before main, which the limit forbids.
  if (commons::kThreadSanitizer) GTEST_SKIP() << "the limit stops ThreadSanitizer's start-up";
  TempDir dir;
  const std::string pcap = dir.File("in.pcap"), diag = dir.File("j.json");
  ManyFlows(20).WriteFile(pcap);
  // No regular file may grow: the CSV outputs go to /dev/null, the document cannot be written.
  const std::string cmd =
      "ulimit -f 0 && exec " + testsupport::FlowsiftBinary() + " " + pcap + " /dev/null /dev/null /dev/null " + diag;
  auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(r.err, "diagnostics write: write " + testsupport::EscapeRegex(diag) + ".tmp: file too large")) << r.err;
  EXPECT_FALSE(FileExists(diag + ".tmp"));
  EXPECT_FALSE(FileExists(diag));
}

// A symbolic link at the diagnostics path stays a link, and the file it leads to gets the
// document, through a temporary file beside that file.
TEST(DiagnosticsFile, SymbolicLinkStaysAndTheFileItLeadsToGetsTheDocument) {
  struct Case {
    const char* intent;
    std::vector<std::pair<std::string, std::string>> links;  // name -> what it holds
    const char* file;                                        // the file that gets the document
    bool file_exists = true;
    bool on_stdout = false;  // flowsift's standard output goes to `file`
  } cases[] = {
      {"link to an earlier document", {{"j.json", "real.json"}}, "real.json"},
      {"chain of relative links into a folder", {{"j.json", "l2"}, {"l2", "sub/real.json"}}, "sub/real.json"},
      {"absolute link to a file not yet there", {{"j.json", "@/sub/new.json"}}, "sub/new.json", false},
      // The way /dev/stdout leads to a file that standard output was sent to.
      {"link through /proc/self/fd/1 to a file", {{"j.json", "/proc/self/fd/1"}}, "out", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
    const std::string pcap = dir.File("in.pcap"), file = dir.File(c.file);
    ManyFlows(8).WriteFile(pcap);
    if (c.file_exists) WriteBytes(file, testsupport::ToBytes("{\"from\": \"an earlier run\"}"));
    for (const auto& [name, to] : c.links) {
      const std::string target = to[0] == '@' ? dir.path() + to.substr(1) : to;
      ASSERT_EQ(::symlink(target.c_str(), dir.File(name).c_str()), 0);
    }
    std::vector<std::string> argv = {testsupport::FlowsiftBinary(),
                                     pcap,
                                     dir.File("f.csv"),
                                     dir.File("p.csv"),
                                     dir.File("d.csv"),
                                     dir.File("j.json")};
    if (c.on_stdout) {
      std::string cmd = "exec";
      for (const std::string& a : argv) cmd += " '" + a + "'";
      argv = {"/bin/sh", "-c", cmd + " >'" + file + "'"};
    }
    auto r = testsupport::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [name, to] : c.links) {
      struct stat st;
      ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    const std::string doc = ReadFile(file);
    EXPECT_EQ(doc.rfind("{\n  \"session_start_utc\": ", 0), 0u) << doc;
    EXPECT_EQ(doc.back(), '}');
    for (const std::string& name : Listing(dir.path())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

// A path that leads to something other than a regular file is written to directly: no
// temporary file beside it, no rename over it, a link to it stays.
TEST(DiagnosticsFile, PathThatLeadsToAPipeOrADeviceIsWrittenDirectly) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  ManyFlows(8).WriteFile(pcap);
  // Standard output is a pipe to the test.
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir.File("out.json").c_str()), 0);
  auto r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("out.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"session_start_utc\": ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '}');
  const std::string dev = dir.File("null");
  if (MakeNullDevice(dev)) {
    ASSERT_EQ(::symlink("null", dir.File("dev.json").c_str()), 0);
    r = RunFlowsift({pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("dev.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(IsCharDevice(dev));
  }
  struct stat st;
  for (const char* link : {"out.json", "dev.json"}) {
    if (::lstat(dir.File(link).c_str(), &st) == 0) EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  for (const std::string& name : Listing(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// The temporary file stands beside the file the link leads to, and is checked there at start-up.
TEST(DiagnosticsFile, TemporaryFileBesideTheLinkedFileMeetsAnotherOutput) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  const std::string pcap = dir.File("in.pcap");
  testsupport::PcapWriter().WriteFile(pcap);
  ASSERT_EQ(::symlink("sub/real.json", dir.File("j.json").c_str()), 0);
  const std::string flows = dir.File("sub/real.json.tmp");
  auto r = RunFlowsift({pcap, flows, dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      IsOneLogLine(r.err, "Two outputs are the same file: " + testsupport::EscapeRegex(flows) + " and " +
                              testsupport::EscapeRegex(dir.path() + "/sub/real.json.tmp (temporary file of " + dir.File("j.json") + ")")))
      << r.err;
  EXPECT_FALSE(FileExists(flows));
}

// ----- read failures after opening -----

// Runs flowsift with a stream socket as standard input that delivers `bytes` and then fails
// the next read (the receive time-out runs out while the writing end stays open).
testsupport::RunResult RunOnFailingStdin(const Bytes& bytes, const std::vector<std::string>& outputs) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  const int sndbuf = 4 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  const timeval timeout{0, 300000};
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, sv[1]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<std::string> argv = {testsupport::FlowsiftBinary(), "-"};
  argv.insert(argv.end(), outputs.begin(), outputs.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  testsupport::RunResult r;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[0]);
  ::close(err_pipe[1]);
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t k = ::write(sv[1], bytes.data() + off, bytes.size() - off);
    if (k <= 0) break;
    off += static_cast<std::size_t>(k);
  }
  char buf[4096];
  for (ssize_t k; (k = ::read(err_pipe[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(k));
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(sv[1]);
  ::close(err_pipe[0]);
  return r;
}

TEST(ReadFailure, IsLoggedAfterEveryOutputIsWrittenWithWhatWasRead) {
  const Bytes plain = ManyFlows(3000).bytes();
  Bytes flipped = capturetest::Gzip(plain);
  flipped[flipped.size() / 2] ^= 0xFF;
  Bytes bad_crc = capturetest::Gzip(plain);
  bad_crc[bad_crc.size() - 8] ^= 0xFF;  // the trailer's CRC-32
  capturetest::PcapngWriter ng;
  ng.Section().Interface(1);
  std::size_t middle_block = 0;
  for (int i = 0; i < 100; ++i) {
    if (i == 50) middle_block = ng.bytes().size();
    ng.Enhanced(0, (1700000000ull + i) * 1000000,
                testsupport::EthTcp("10.0.0.1", "10.0.0.2", static_cast<std::uint16_t>(20000 + i / 4), 443, 1,
                                    testsupport::kAck));
  }
  Bytes bad_length = ng.bytes();
  bad_length[middle_block + 4] += 4;  // the block's leading total length, little-endian

  struct Case {
    const char* intent;
    Bytes input;
    std::string cause;  // regex
    bool failing_stdin = false;
  } cases[] = {
      {"gzip data with a flipped byte", flipped, R"((flate: corrupt input before offset \d+|gzip: invalid checksum))"},
      {"gzip with a wrong checksum", bad_crc, "gzip: invalid checksum"},
      {"pcapng block length off by 4", bad_length,
       R"(pcapng: block of type 0x[0-9a-f]+ has a total length of \d+ bytes)"},
      {"read error after some bytes", Bytes(plain.begin(), plain.begin() + plain.size() / 2),
       "read /dev/stdin: resource temporarily unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    const std::vector<std::string> outputs = {dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                                              dir.File("j.json")};
    testsupport::RunResult r;
    if (c.failing_stdin) {
      r = RunOnFailingStdin(c.input, outputs);
    } else {
      WriteBytes(dir.File("in"), c.input);
      r = RunFlowsift({dir.File("in"), outputs[0], outputs[1], outputs[2], outputs[3]});
    }
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r.err, m, std::regex(testsupport::kLogPrefix + "capture read: " + c.cause + R"( after (\d+) records\n)")))
        << r.err;
    const std::string doc = ReadFile(outputs[3]);
    EXPECT_NE(doc.find("\"n_pcap_records_read\": " + m[m.size() - 1].str() + ","), std::string::npos) << doc;
    EXPECT_GT(std::stoul(m[m.size() - 1].str()), 0u);
    EXPECT_NE(ReadFile(outputs[1]), "");  // the packets read before the failure
    EXPECT_EQ(ReadFile(outputs[2]).rfind("ip,canonical_name,answer_ts\n", 0), 0u);
  }
}

// A capture cut short at its end (an interrupted capture, a file still being written) is no
// failure: the records before the cut are the run, and one line says where the capture ended.
TEST(ReadFailure, CaptureCutShortAtItsEndIsNoFailureButIsTold) {
  const Bytes plain = ManyFlows(500).bytes();
  const Bytes gz = capturetest::Gzip(plain);
  capturetest::PcapngWriter ng;
  ng.Section().Interface(1);
  for (int i = 0; i < 4; ++i) {
    ng.Enhanced(0, 1700000000000000ull + i,
                testsupport::EthTcp("10.0.0.1", "10.0.0.2", 20000, 443, 1000 + i, testsupport::kAck));
  }
  struct Case {
    const char* intent;
    Bytes input;
    std::string line;  // a regular expression
  } cases[] = {
      {"classic pcap inside a record", Bytes(plain.begin(), plain.end() - 37),
       "capture ends inside a record \\(cut short\\) after 499 records"},
      {"classic pcap inside a record header", Bytes(plain.begin(), plain.end() - 200 - 54 - 7),
       "capture ends inside a record \\(cut short\\) after 499 records"},
      {"gzip pcap inside its records", Bytes(gz.begin(), gz.begin() + gz.size() * 2 / 3),
       "capture ends inside (a record|its gzip data) \\(cut short\\) after \\d+ records"},
      {"gzip pcap inside its trailer", Bytes(gz.begin(), gz.end() - 4),
       "capture ends inside its gzip data \\(cut short\\) after 500 records"},
      {"pcapng inside a block", Bytes(ng.bytes().begin(), ng.bytes().end() - 1),
       "capture ends inside a block \\(cut short\\) after 3 records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    WriteBytes(dir.File("in"), c.input);
    auto r = RunFlowsift({dir.File("in"), dir.File("f.csv"), dir.File("p.csv")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsOneLogLine(r.err, c.line)) << r.err;
    EXPECT_NE(ReadFile(dir.File("p.csv")), "");
  }
  // Read whole, the same captures say nothing.
  for (const Bytes& whole : {plain, gz, ng.bytes()}) {
    TempDir dir;
    WriteBytes(dir.File("in"), whole);
    auto r = RunFlowsift({dir.File("in"), dir.File("f.csv"), dir.File("p.csv")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// ----- running out of memory -----

constexpr bool kSanitized = commons::kAddressSanitizer || commons::kThreadSanitizer;

// Payloads of flows seen within 300 s stay in memory: a small gzip capture of many such
// flows asks for far more than the address-space limit allows.
constexpr int kOutOfMemoryPackets = 600000;

TEST(OutOfMemory, EndsTheRunWithOneLineAndStatusOne) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators reserve more address space than the limit allows";
  TempDir dir;
  // Written record by record through zlib's file interface: the capture never sits in memory.
  gzFile gz = gzopen(dir.File("in.gz").c_str(), "wb6");
  ASSERT_NE(gz, nullptr);
  testsupport::PcapWriter header;
  gzwrite(gz, header.bytes().data(), static_cast<unsigned>(header.bytes().size()));
  const Bytes payload(1400, 0);
  for (int i = 0; i < kOutOfMemoryPackets; ++i) {
    testsupport::PcapWriter one;
    one.Add(1700000000 + i / 4000, 0,
            testsupport::EthTcp("10.0.0.1", "10.0.0.2", static_cast<std::uint16_t>(1024 + i % 60000),
                                static_cast<std::uint16_t>(443 + i / 60000), 1, testsupport::kAck, payload));
    gzwrite(gz, one.bytes().data() + 24, static_cast<unsigned>(one.bytes().size() - 24));
  }
  gzclose(gz);
  const std::string cmd = "ulimit -v 393216 && exec " + testsupport::FlowsiftBinary() + " " + dir.File("in.gz") + " " +
                          dir.File("f.csv") + " " + dir.File("p.csv") + " " + dir.File("d.csv") + " " +
                          dir.File("j.json");
  auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsOneLogLine(r.err, R"(out of memory after \d+ packets)")) << r.err;
  EXPECT_FALSE(FileExists(dir.File("j.json")));
}

// What a run reserves before its first packet (stage thread stacks, read-ahead, queues, the
// allocator's arenas; docs/memory.md) stays small: the sample capture, read from its path and
// from standard input, completes under an address-space limit of 92 MiB with exactly the outputs
// of a run without a limit.
TEST(OutOfMemory, SampleCaptureRunsUnder92MiBOfAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than the limit allows";
  const std::string sample = testsupport::SourceDir() + "/samples/sample.pcap";
  // The four outputs of one run (the diagnostics without the time it was written).
  const auto outputs = [&](const std::string& limit, bool from_stdin) {
    TempDir dir;
    const std::string files =
        " " + dir.File("f.csv") + " " + dir.File("p.csv") + " " + dir.File("d.csv") + " " + dir.File("j.json");
    const std::string cmd = limit + "exec " + testsupport::FlowsiftBinary() +
                            (from_stdin ? " -" + files + " < " + sample : " " + sample + files);
    const auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string diag =
        std::regex_replace(ReadFile(dir.File("j.json")), std::regex(R"(\n *"generated_utc": "[^"]*",)"), "");
    return std::vector<std::string>{ReadFile(dir.File("f.csv")), ReadFile(dir.File("p.csv")),
                                    ReadFile(dir.File("d.csv")), diag};
  };
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "from standard input" : "from its path");
    const std::vector<std::string> free_run = outputs("", from_stdin);
    ASSERT_FALSE(free_run[0].empty()) << "the sample has flows";
    EXPECT_EQ(outputs("ulimit -v " + std::to_string(92 * 1024) + " && ", from_stdin), free_run);
  }
}

// Under an address-space limit of any size from tight to ample, a run either completes or
// ends with the out-of-memory line and no diagnostics; never by a signal. The capture starts
// every thread and every source of fresh memory a large run has (flow blocks and payload blocks
// past their first few, the flow table's next slot array, the savers, the final clean-up's
// helpers), so each of them meets the limit somewhere in the sweep. The limits are set the two
// ways clusters do: on the whole address space and on the data segment.
TEST(OutOfMemory, NoLimitEndsARunBySignal) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators reserve more address space than the limits allow";
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  {
    // 100,000 flows of a SYN and a data packet, each from its own address and port.
    testsupport::PcapWriter w;
    const Bytes payload(200, 0x5a);
    for (int i = 0; i < 100000; ++i) {
      const std::string client =
          "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
      const auto port = static_cast<std::uint16_t>(1024 + i % 50000);
      w.Add(1700000000 + i / 1000, (i % 1000) * 1000,
            testsupport::EthTcp(client, "192.0.2.1", port, 443, 1, testsupport::kSyn));
      w.Add(1700000000 + i / 1000, (i % 1000) * 1000 + 500,
            testsupport::EthTcp(client, "192.0.2.1", port, 443, 2, testsupport::kAck, payload));
    }
    w.WriteFile(pcap);
  }
  const std::string outputs =
      " " + dir.File("f.csv") + " " + dir.File("p.csv") + " " + dir.File("d.csv") + " " + dir.File("j.json");
  struct Way {
    const char* limit;  // the shell's ulimit option
    bool from_stdin;
  } ways[] = {{"-v", false}, {"-d", false}, {"-v", true}};
  int completed = 0, out_of_memory = 0;
  for (const Way& way : ways) {
    for (int mib : {48, 56, 64, 80, 96, 112, 128, 160, 192, 256, 384}) {
      SCOPED_TRACE(std::string("ulimit ") + way.limit + " " + std::to_string(mib) + " MiB" +
                   (way.from_stdin ? ", from standard input" : ""));
      ::unlink(dir.File("j.json").c_str());
      const std::string cmd = "ulimit " + std::string(way.limit) + " " + std::to_string(mib * 1024) + " && exec " +
                              testsupport::FlowsiftBinary() + " --min-flow-packets 1 " +
                              (way.from_stdin ? "- " + outputs + " < " + pcap : pcap + outputs);
      auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
      if (r.status == 0) {
        ++completed;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(FileExists(dir.File("j.json")));
      } else {
        ++out_of_memory;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(IsOneLogLine(r.err, R"(out of memory after \d+ packets)")) << r.err;
        EXPECT_FALSE(FileExists(dir.File("j.json")));
      }
    }
  }
  // The sweep must reach both ends, or it no longer spans the run's needs.
  EXPECT_GT(completed, 0);
  EXPECT_GT(out_of_memory, 0);
}

}  // namespace
