// End-to-end runs that end otherwise than by reaching the end of the capture with every output
// writable: an output pipe whose reader goes away, a file that cannot grow, memory that runs
// out, standard streams that are closed at start. Each output is either whole or ends on a
// whole record, and the status says what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commons/sanitizers.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"
#include "support/run_output.h"

extern char** environ;

namespace {

using testsupport::Bytes;
using testsupport::Lines;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunFlowsift;
using testsupport::TempDir;

// 60,000 frames: some 130 KB of DNS rows, 13,500 flows and 54,000 packet rows, each file well
// past a pipe's buffer.
void WriteMixedCapture(const std::string& path, int frames = 60000) {
  testsupport::PcapWriter w;
  for (int i = 0; i < frames; ++i) w.Add(testsupport::MixedSecond(i), testsupport::MixedMicros(i), testsupport::MixedFrame(i));
  w.WriteFile(path);
}

const std::regex kDnsRow(R"(192\.0\.2\.7,host\d+\.example,\d+\.\d{6})");

// A started flowsift whose standard output is `out_fd` and whose standard error goes to
// `err_path`; SIGPIPE at its default action whatever the test runner inherited. Descriptors in
// `close` are closed in the child; standard input is `in_fd` (-1: left as it is).
pid_t Spawn(const std::vector<std::string>& args, int in_fd, int out_fd, const std::string& err_path,
            const std::vector<int>& close = {}) {
  std::vector<std::string> argv = {testsupport::FlowsiftBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (!err_path.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int fd : close) posix_spawn_file_actions_addclose(&fa, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], &fa, &attr, cargs.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// The exit status, or 128 + the signal that ended it.
int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ----- an output pipe whose reader goes away -----

TEST(BrokenPipe, IsAFailedWriteAndEveryOtherOutputIsWhole) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  WriteMixedCapture(pcap);
  const std::vector<std::string> ref = {dir.File("rf.csv"), dir.File("rp.csv"), dir.File("rd.csv"),
                                        dir.File("rj.json")};
  auto r = RunFlowsift({"--min-flow-packets", "1", pcap, ref[0], ref[1], ref[2], ref[3]});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    int at;  // position among flows, packets, dns
    const char* line;
  } cases[] = {{0, "flows.csv write: "}, {1, "packets.csv write: "}, {2, "dns_obs.csv close: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> outputs = {dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")};
    outputs[c.at] = "/dev/stdout";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid =
        Spawn({"--min-flow-packets", "1", pcap, outputs[0], outputs[1], outputs[2], outputs[3]}, -1, fds[1],
              dir.File("err"));
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    // The reader takes the first 1000 bytes and goes, as `| head -c 1000` does.
    std::string head;
    char buf[1000];
    while (head.size() < sizeof buf) {
      const ssize_t k = ::read(fds[0], buf, sizeof buf - head.size());
      if (k <= 0) break;
      head.append(buf, static_cast<std::size_t>(k));
    }
    ::close(fds[0]);
    EXPECT_EQ(WaitFor(pid), 1);
    EXPECT_TRUE(std::regex_match(ReadFile(dir.File("err")),
                                 std::regex(testsupport::kLogPrefix + testsupport::EscapeRegex(c.line) + "write /dev/stdout: broken pipe\n")))
        << ReadFile(dir.File("err"));
    EXPECT_EQ(head, ReadFile(ref[c.at]).substr(0, 1000));
    for (int other = 0; other < 3; ++other) {
      if (other != c.at) {
        EXPECT_EQ(ReadFile(outputs[other]), ReadFile(ref[other])) << outputs[other];
      }
    }
    EXPECT_TRUE(FileExists(outputs[3]));
  }
}

// ----- the thread limit -----

// A run that may start no thread (ulimit -u; run as nobody when the tests run as root, whom the
// limit does not bind) says so in its own line rather than as running out of memory.
TEST(ThreadLimit, ReachingItEndsTheRunWithItsOwnLine) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string pcap = dir.File("in.pcap");
  WriteMixedCapture(pcap, 1000);
  std::string binary = testsupport::FlowsiftBinary();
  std::vector<std::string> args = {binary, pcap, dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                                   dir.File("j.json")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int err = ::open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(err, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const struct rlimit one = {1, 1};
    if (::dup2(err, 2) < 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(120);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(121);
    }
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  ::close(err);
  ASSERT_GT(pid, 0);
  const int status = WaitFor(pid);
  if (status == 121) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(status, 1);
  const std::string text = ReadFile(dir.File("err"));
  EXPECT_TRUE(std::regex_match(text, std::regex(testsupport::kLogPrefix + R"(thread limit reached after \d+ packets\n)")))
      << text;
  EXPECT_FALSE(FileExists(dir.File("j.json")));
}

// ----- a file that stops growing -----
// ----- a diagnostics link re-pointed during the run -----

// The diagnostics path is a symbolic link that someone points at the capture, or at another
// output, while the run goes on (the packets go to a pipe that the test drains only after that,
// so the run is still under way): the end of the run replaces neither. The run ends with status
// 1 and one line naming the link, nothing is written through it, and every CSV is whole.
TEST(RepointedLink, DiagnosticsLinkPointedAtTheCaptureOrAnOutputReplacesNeither) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  WriteMixedCapture(pcap);
  const std::string capture = ReadFile(pcap);
  const std::vector<std::string> ref = {dir.File("rf.csv"), dir.File("rp.csv"), dir.File("rd.csv"),
                                        dir.File("rj.json")};
  ASSERT_EQ(RunFlowsift({pcap, ref[0], ref[1], ref[2], ref[3]}).status, 0);

  const std::string flows = dir.File("f.csv"), dns = dir.File("d.csv"), link = dir.File("j");
  struct Case {
    std::string to;    // what the link leads to at the end
    std::string line;  // the one line logged
  } cases[] = {
      {pcap, "Output is the capture file: " + link + " and " + pcap},
      {flows, "Two outputs are the same file: " + flows + " and " + link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("a.json", link.c_str()), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = Spawn({pcap, flows, "/dev/stdout", dns, link}, -1, fds[1], dir.File("err"));
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    // The first packet rows: the start-up checks are behind the run.
    std::string packets(4096, '\0');
    const ssize_t got = ::read(fds[0], packets.data(), packets.size());
    ASSERT_GT(got, 0);
    packets.resize(static_cast<std::size_t>(got));
    const std::string moved = link + ".new";
    ASSERT_EQ(::symlink(c.to.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), link.c_str()), 0);  // as ln -sfn does
    char buf[65536];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) packets.append(buf, static_cast<std::size_t>(k));
    ::close(fds[0]);

    EXPECT_EQ(WaitFor(pid), 1);
    const std::string err = ReadFile(dir.File("err"));
    EXPECT_TRUE(std::regex_match(err, std::regex(testsupport::kLogPrefix + testsupport::EscapeRegex(c.line) + "\n")))
        << err;
    EXPECT_EQ(ReadFile(pcap), capture);
    EXPECT_EQ(ReadFile(flows), ReadFile(ref[0]));
    EXPECT_EQ(packets, ReadFile(ref[1]));
    EXPECT_EQ(ReadFile(dns), ReadFile(ref[2]));
    EXPECT_FALSE(FileExists(dir.File("a.json")));
    EXPECT_FALSE(FileExists(c.to + ".tmp"));
  }
}


// Under the file-size limit every CSV fails part-way through a write: each is cut back to
// its last whole record, the rows before it intact.
TEST(WholeRecords, FileSizeLimitLeavesEveryCsvOnAWholeRecord) {
  // ThreadSanitizer's runtime writes a file of its own before main, which the limit forbids.
  if (commons::kThreadSanitizer) GTEST_SKIP() << "the limit stops ThreadSanitizer's start-up";
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  WriteMixedCapture(pcap);
  const std::vector<std::string> ref = {dir.File("rf.csv"), dir.File("rp.csv"), dir.File("rd.csv")};
  auto r = RunFlowsift({"--min-flow-packets", "1", pcap, ref[0], ref[1], ref[2], dir.File("rj.json")});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<std::string> out = {dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv")};
  // 80 blocks of 512 or 1024 bytes, as the shell counts them: below each file's full length.
  const std::string cmd = "ulimit -f 80 && exec " + testsupport::FlowsiftBinary() + " --min-flow-packets 1 " + pcap +
                          " " + out[0] + " " + out[1] + " " + out[2] + " " + dir.File("j.json");
  r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 1);
  const char* kLines[] = {"flows.csv write: ", "packets.csv write: ", "dns_obs.csv close: "};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(out[i]);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(testsupport::kLogPrefix + testsupport::EscapeRegex(kLines[i]) + "write " + testsupport::EscapeRegex(out[i]) + ": file too large\n")))
        << r.err;
    const std::string got = ReadFile(out[i]), want = ReadFile(ref[i]);
    ASSERT_GT(want.size(), 90u * 1024);
    // What went in before the failed write stays: at least the header (the merged-flows and
    // packets rows go out in large writes, the DNS rows a few kilobytes at a time).
    EXPECT_GT(got.size(), i == 2 ? 4096u : want.find('\n'));
    EXPECT_LT(got.size(), want.size());
    EXPECT_EQ(want.compare(0, got.size(), got), 0) << "not the run's own rows";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n');
  }
}

// ----- running out of memory -----

// The DNS rows are written while the capture is read; memory then runs out over the packets
// that follow. The DNS CSV ends on a whole row wherever its last write had got to.
TEST(WholeRecords, OutOfMemoryLeavesTheRowsWrittenSoFarWhole) {
  if (commons::kAddressSanitizer || commons::kThreadSanitizer)
    GTEST_SKIP() << "the sanitizers' allocators reserve more address space than the limit allows";
  TempDir dir;
  gzFile gz = gzopen(dir.File("in.gz").c_str(), "wb6");
  ASSERT_NE(gz, nullptr);
  const auto put = [&](const testsupport::PcapWriter& one) {
    gzwrite(gz, one.bytes().data() + 24, static_cast<unsigned>(one.bytes().size() - 24));
  };
  testsupport::PcapWriter header;
  gzwrite(gz, header.bytes().data(), 24);
  for (int i = 0; i < 60000; ++i) {
    if (i % 10 != 9) continue;
    put(testsupport::PcapWriter().Add(testsupport::MixedSecond(i), testsupport::MixedMicros(i), testsupport::MixedFrame(i)));
  }
  // Payloads of flows seen within 300 s stay in memory: far more than the limit allows.
  const Bytes payload(1400, 0);
  for (int i = 0; i < 600000; ++i) {
    put(testsupport::PcapWriter().Add(
        1700000100 + i / 4000, 0,
        testsupport::EthTcp("10.0.0.1", "10.0.0.2", static_cast<std::uint16_t>(1024 + i % 60000),
                            static_cast<std::uint16_t>(443 + i / 60000), 1, testsupport::kAck, payload)));
  }
  gzclose(gz);
  const std::string cmd = "ulimit -v 393216 && exec " + testsupport::FlowsiftBinary() + " - " + dir.File("f.csv") +
                          " " + dir.File("p.csv") + " " + dir.File("d.csv") + " " + dir.File("j.json") + " < " +
                          dir.File("in.gz");
  auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(testsupport::kLogPrefix + R"(out of memory after \d+ packets\n)"))) << r.err;
  const std::string dns = ReadFile(dir.File("d.csv"));
  const std::vector<std::string> rows = Lines(dns);
  ASSERT_GT(rows.size(), 100u) << "the DNS rows were written before memory ran out";
  EXPECT_EQ(dns.back(), '\n');
  EXPECT_EQ(rows[0], "ip,canonical_name,answer_ts");
  for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_TRUE(std::regex_match(rows[i], kDnsRow)) << rows[i];
}

// ----- standard streams closed at start -----

TEST(ClosedStandardStreams, CaptureOnAClosedStandardInputIsRefused) {
  TempDir dir;
  const std::string cmd = "exec " + testsupport::FlowsiftBinary() + " - " + dir.File("f.csv") + " " +
                          dir.File("p.csv") + " " + dir.File("d.csv") + " " + dir.File("j.json") + " <&-";
  auto r = testsupport::RunProgram({"/bin/sh", "-c", cmd});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(testsupport::kLogPrefix + "Failed to read PCAP file:read /dev/stdin: standard input is closed\n")))
      << r.err;
  for (const char* name : {"f.csv", "p.csv", "d.csv", "j.json"}) EXPECT_FALSE(FileExists(dir.File(name))) << name;
}

// With standard output and standard error closed, the run's own descriptors keep off their
// numbers (a log line would otherwise go into whatever took descriptor 2), and the run is the
// same as any other.
TEST(ClosedStandardStreams, RunDescriptorsKeepOffTheirNumbers) {
  TempDir dir;
  const std::string pcap = dir.File("in.pcap");
  WriteMixedCapture(pcap, 2000);
  const std::vector<std::string> ref = {dir.File("rf.csv"), dir.File("rp.csv"), dir.File("rd.csv")};
  auto r = RunFlowsift({pcap, ref[0], ref[1], ref[2], dir.File("rj.json")});
  ASSERT_EQ(r.status, 0) << r.err;

  // The capture comes through a pipe that stays open, so that the run waits with every
  // descriptor it makes open.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::vector<std::string> out = {dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv")};
  const pid_t pid = Spawn({"-", out[0], out[1], out[2], dir.File("j.json")}, fds[0], -1, "", {1, 2});
  ::close(fds[0]);
  ASSERT_GT(pid, 0);
  const std::string bytes = ReadFile(pcap);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  const std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
  const auto target = [&](int fd) {
    char buf[4096];
    const ssize_t n = ::readlink((proc + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  // Every descriptor of the run is open once the outputs are.
  bool outputs_open = false;
  for (int tries = 0; tries < 3000 && !outputs_open; ++tries) {
    for (int fd = 0; fd < 64 && !outputs_open; ++fd) outputs_open = target(fd) == out[0];
    if (!outputs_open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(outputs_open);
  EXPECT_EQ(target(1), "/dev/null");
  EXPECT_EQ(target(2), "/dev/null");
  ::close(fds[1]);
  EXPECT_EQ(WaitFor(pid), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(out[i]), ReadFile(ref[i])) << out[i];
  EXPECT_TRUE(FileExists(dir.File("j.json")));
}

}  // namespace
