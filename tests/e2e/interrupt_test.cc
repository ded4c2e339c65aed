// End-to-end runs stopped by SIGINT, SIGTERM or SIGHUP: the first signal ends the run as if
// the capture ended where the reader was, with every row whole and no diagnostics document;
// a second one ends the process at once; a signal ignored at start stays ignored.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_helpers.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"
#include "support/run_output.h"

extern char** environ;

namespace {

using testsupport::Bytes;
using testsupport::FileExists;
using testsupport::Lines;
using testsupport::ReadFile;
using testsupport::TempDir;

// The first `n` frames as a classic pcap.
Bytes Pcap(int n) {
  testsupport::PcapWriter w;
  for (int i = 0; i < n; ++i)
    w.Add(testsupport::MixedSecond(i), testsupport::MixedMicros(i), testsupport::MixedFrame(i));
  return w.bytes();
}

Bytes Pcapng(int n) {
  capturetest::PcapngWriter w;
  w.Section().Interface(1);
  for (int i = 0; i < n; ++i)
    w.Enhanced(0, std::uint64_t{testsupport::MixedSecond(i)} * 1000000 + testsupport::MixedMicros(i),
               testsupport::MixedFrame(i));
  return w.bytes();
}

void WriteBytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// A flowsift process whose standard input is a pipe the test writes to and whose standard
// error goes to a file. It starts with the three signals at their default action and none
// blocked, whatever the test runner inherited.
class Child {
 public:
  // With a `shell_prefix`, runs "/bin/sh -c '<prefix> exec flowsift <args>'".
  Child(const std::vector<std::string>& args, const std::string& err_path, const std::string& shell_prefix = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    in_ = fds[1];
    std::vector<std::string> argv = {testsupport::FlowsiftBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!shell_prefix.empty()) {
      std::string cmd = shell_prefix + " exec";
      for (const std::string& a : argv) cmd += " '" + a + "'";
      argv = {"/bin/sh", "-c", cmd};
    }
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, cargs[0], &fa, &attr, cargs.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
  }
  ~Child() {
    CloseInput();
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && in_ >= 0; }
  // Only a child not yet reaped: its id may already belong to another process, and kill(2)
  // with an id of -1 or 0 reaches far more than the child.
  void Signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // Writes all of `bytes`; false once the child no longer reads. A write to a pipe without a
  // reader raises SIGPIPE on this thread: it is blocked here and taken back, so that it
  // cannot end the test program.
  bool Feed(const Bytes& bytes) {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    bool ok = true;
    for (std::size_t off = 0; ok && off < bytes.size();) {
      const ssize_t k = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (k > 0) {
        off += static_cast<std::size_t>(k);
      } else if (k < 0 && errno != EINTR) {
        ok = false;
      }
    }
    if (!ok) {
      const timespec zero{0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Waits until the child has read every byte fed and its reader thread waits for more in
  // poll, so that it holds no byte it has not handed on. False after `seconds`.
  bool WaitUntilReaderWaits(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int unread = -1;
      if (::ioctl(in_, FIONREAD, &unread) == 0 && unread == 0 && ReaderInPoll()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until one of the child's threads is blocked in the kernel function whose name holds
  // `wchan` ("wait_for_partner": opening a FIFO that has no reader yet; "pipe_write": writing
  // to a full pipe). False after `seconds`.
  bool WaitUntilBlockedIn(const std::string& wchan, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      bool found = false;
      ForEachTask([&](const std::string& task) {
        if (ReadFile(task + "/wchan").find(wchan) != std::string::npos) found = true;
      });
      if (found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until the child has taken every signal sent to it and its signal thread waits for the
  // next one, so that the first has been acted on. False after `seconds`.
  bool WaitUntilSignalTaken(double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
      const std::size_t at = status.find("ShdPnd:\t");
      const bool none_pending =
          at != std::string::npos && status.find_first_not_of("0", at + 8) == status.find('\n', at);
      bool waits = false;
      ForEachTask([&](const std::string& task) {
        if (ReadFile(task + "/comm") == "flowsift-signal\n") waits = InPoll(task);
      });
      if (none_pending && waits) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits until the child has a thread named `comm`. False after `seconds`.
  bool WaitForThread(const std::string& comm, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      bool found = false;
      ForEachTask([&](const std::string& task) { found = found || ReadFile(task + "/comm") == comm + "\n"; });
      if (found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The child's wait status once it has ended, or -1 if it is still running after `seconds`.
  int Wait(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      int status = 0;
      if (reaped_) return status_;
      if (pid_ <= 0) return -1;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status_ = status;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void ForEachTask(const std::function<void(const std::string&)>& fn) const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') fn(tasks + "/" + e->d_name);
    }
    ::closedir(d);
  }

  static bool InPoll(const std::string& task) {
    const std::string syscall = ReadFile(task + "/syscall");
    long nr = -1;
    if (std::sscanf(syscall.c_str(), "%ld", &nr) != 1) return false;
#ifdef SYS_poll
    return nr == SYS_poll || nr == SYS_ppoll;
#else
    return nr == SYS_ppoll;
#endif
  }

  bool ReaderInPoll() const {
    bool waits = false;
    ForEachTask([&](const std::string& task) {
      if (ReadFile(task + "/comm") == "flowsift-reader\n") waits = InPoll(task);
    });
    return waits;
  }

  bool running() const { return pid_ > 0 && !reaped_; }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int in_ = -1;
};

bool KilledBy(int status, int sig) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// The packet count of the one logged line "interrupted after <N> packets", or -1.
long InterruptedAfter(const std::string& err) {
  std::smatch m;
  if (!std::regex_match(err, m, std::regex(testsupport::kLogPrefix + R"(interrupted after (\d+) packets\n)")))
    return -1;
  return std::stol(m[1].str());
}

TEST(Interrupt, StalledInputEndsAsIfTheCaptureEndedThere) {
  // Over 1 MiB of pcap in the half that is fed: the gzip reader fills 1 MiB before it hands
  // anything on, so here it waits with decompressed bytes in hand, which must still count.
  const Bytes gz = capturetest::Gzip(Pcap(30000));
  struct Case {
    const char* intent;
    int sig;
    Bytes fed;  // what the child reads before the input stalls
  } cases[] = {
      {"SIGINT, classic pcap cut after a record", SIGINT, Pcap(1200)},
      {"SIGTERM, gzip pcap cut inside the deflate data", SIGTERM, Bytes(gz.begin(), gz.begin() + gz.size() / 2)},
      {"SIGHUP, pcapng cut after a block", SIGHUP, Pcapng(1700)},
      {"SIGINT before the first packet", SIGINT, Pcap(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    // A document from an earlier run must not stand beside the outputs of this one.
    WriteBytes(dir.File("j.json"), testsupport::ToBytes("{}"));
    Child child(
        {"--min-flow-packets", "1", "-", dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")},
        dir.File("err"));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.Feed(c.fed));
    ASSERT_TRUE(child.WaitUntilReaderWaits(30));
    child.Signal(c.sig);
    const int status = child.Wait(30);
    EXPECT_TRUE(KilledBy(status, c.sig)) << std::hex << status;

    // The same bytes as a whole capture.
    WriteBytes(dir.File("fed"), c.fed);
    auto ref = testsupport::RunFlowsift({"--min-flow-packets", "1", dir.File("fed"), dir.File("rf.csv"),
                                         dir.File("rp.csv"), dir.File("rd.csv"), dir.File("rj.json")});
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_EQ(ReadFile(dir.File("f.csv")), ReadFile(dir.File("rf.csv")));
    EXPECT_EQ(ReadFile(dir.File("p.csv")), ReadFile(dir.File("rp.csv")));
    EXPECT_EQ(ReadFile(dir.File("d.csv")), ReadFile(dir.File("rd.csv")));
    EXPECT_FALSE(FileExists(dir.File("j.json")));
    EXPECT_FALSE(FileExists(dir.File("j.json.tmp")));

    // Every packet of this capture has a row: N counts exactly what the outputs hold.
    const std::size_t packet_rows = Lines(ReadFile(dir.File("rp.csv"))).size();
    const long n = InterruptedAfter(ReadFile(dir.File("err")));
    EXPECT_EQ(n, static_cast<long>(packet_rows == 0 ? 0 : packet_rows - 1)) << ReadFile(dir.File("err"));
    if (c.fed.size() > 24) {
      EXPECT_GT(n, 0);
    }
  }
}

// The thread that inflates a gzip capture file ahead of its reader takes no stop signal: the
// signal thread alone does, so a signal early in the run ends it as an interrupted run, whichever
// thread the kernel would have picked.
TEST(Interrupt, SignalEarlyInAGzipCaptureFileIsTheRunsToEnd) {
  TempDir dir;
  WriteBytes(dir.File("in.pcap.gz"), capturetest::Gzip(Pcap(200000)));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string f = dir.File("f.csv"), p = dir.File("p.csv");
    Child child({"--min-flow-packets", "1", dir.File("in.pcap.gz"), f, p, dir.File("d.csv"), dir.File("j.json")},
                dir.File("err"));
    ASSERT_TRUE(child.started());
    child.CloseInput();
    ASSERT_TRUE(child.WaitForThread("flowsift-gunzip", 30));
    ASSERT_TRUE(child.WaitForThread("flowsift-signal", 30));
    child.Signal(SIGTERM);
    const int status = child.Wait(60);
    EXPECT_TRUE(KilledBy(status, SIGTERM)) << std::hex << status;
    const long n = InterruptedAfter(ReadFile(dir.File("err")));
    ASSERT_GE(n, 0) << ReadFile(dir.File("err"));
    EXPECT_FALSE(FileExists(dir.File("j.json")));
    const std::string packets = ReadFile(p);
    if (n > 0) {
      ASSERT_FALSE(packets.empty());
      EXPECT_EQ(packets.back(), '\n');
      EXPECT_EQ(static_cast<long>(Lines(packets).size()) - 1, n);
    }
    const std::string flows = ReadFile(f);
    if (!flows.empty()) {
      EXPECT_EQ(flows.back(), '\n');
    }
  }
}

TEST(Interrupt, SignalWhileTheCaptureFlowsLeavesWholeRowsOfEveryPacketTaken) {
  TempDir dir;
  Child child(
      {"--min-flow-packets", "1", "-", dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")},
      dir.File("err"));
  ASSERT_TRUE(child.started());
  // An endless capture, fed in chunks until the child stops reading.
  std::atomic<int> fed_packets{0};
  std::thread writer([&] {
    if (!child.Feed(Pcap(0))) return;
    for (int i = 0;; i += 500) {
      testsupport::PcapWriter w;
      for (int k = i; k < i + 500; ++k)
        w.Add(testsupport::MixedSecond(k), testsupport::MixedMicros(k), testsupport::MixedFrame(k));
      if (!child.Feed(Bytes(w.bytes().begin() + 24, w.bytes().end()))) return;
      fed_packets.store(i + 500);
    }
  });
  while (fed_packets.load() < 40000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  child.Signal(SIGINT);
  const int status = child.Wait(60);
  writer.join();
  EXPECT_TRUE(KilledBy(status, SIGINT)) << std::hex << status;
  EXPECT_FALSE(FileExists(dir.File("j.json")));

  const long n = InterruptedAfter(ReadFile(dir.File("err")));
  ASSERT_GT(n, 0) << ReadFile(dir.File("err"));
  const std::vector<std::string> packets = Lines(ReadFile(dir.File("p.csv")));
  const std::vector<std::string> flows = Lines(ReadFile(dir.File("f.csv")));
  ASSERT_FALSE(packets.empty());
  ASSERT_FALSE(flows.empty());
  EXPECT_EQ(static_cast<long>(packets.size()) - 1, n);
  EXPECT_EQ(ReadFile(dir.File("p.csv")).back(), '\n');
  EXPECT_EQ(ReadFile(dir.File("f.csv")).back(), '\n');
  // Whole rows: the columns of each, and the flows of the packet rows are the flows written.
  std::set<std::string> packet_flows, written_flows;
  const std::regex packet_row(R"(\d+,\d+,\d+\.\d{6},[01])");
  const std::regex flow_row(R"(\d+,[^,]+,\d+\.\d{6},\d+\.\d{6},nan,nan,,,,\w+,\d+)");
  const std::regex dns_row(R"(192\.0\.2\.7,host\d+\.example,\d+\.\d{6})");
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_TRUE(std::regex_match(packets[i], packet_row)) << packets[i];
    packet_flows.insert(packets[i].substr(0, packets[i].find(',')));
  }
  for (std::size_t i = 1; i < flows.size(); ++i) {
    ASSERT_TRUE(std::regex_match(flows[i], flow_row)) << flows[i];
    written_flows.insert(flows[i].substr(0, flows[i].find(',')));
  }
  EXPECT_EQ(packet_flows, written_flows);
  for (const std::string& row : Lines(ReadFile(dir.File("d.csv")))) {
    EXPECT_TRUE(row == "ip,canonical_name,answer_ts" || std::regex_match(row, dns_row)) << row;
  }
}

TEST(Interrupt, SecondSignalEndsTheProcessAtOnce) {
  TempDir dir;
  // The packets CSV is a FIFO that is never read: after the first signal the run finishes its
  // flows and then waits for ever to write their rows.
  const std::string fifo = dir.File("p.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_reader, 0);
  Child child({"--min-flow-packets", "1", "-", dir.File("f.csv"), fifo, dir.File("d.csv"), dir.File("j.json")},
              dir.File("err"));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.Feed(Pcap(20000)));
  ASSERT_TRUE(child.WaitUntilReaderWaits(30));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(0.5), -1) << "the first signal must let the run finish";
  child.Signal(SIGINT);
  EXPECT_TRUE(KilledBy(child.Wait(10), SIGINT));
  EXPECT_EQ(ReadFile(dir.File("err")), "");
  EXPECT_FALSE(FileExists(dir.File("j.json")));
  ::close(fifo_reader);
}

// The merged-flows CSV on standard output, a pipe whose reader is slow: the run fills the pipe
// and waits to write more when the first SIGTERM comes, and the second ends it there. The pipe
// must end on a whole row, wherever the writer was. Several capture sizes, so that the rows
// pending at the end differ.
TEST(Interrupt, SecondSignalLeavesWholeRowsInAPipe) {
  for (int n : {12000, 20001, 30007}) {
    SCOPED_TRACE(n);
    TempDir dir;
    WriteBytes(dir.File("in.pcap"), Pcap(n));
    const std::string fifo = dir.File("stdout");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child child({"--min-flow-packets", "1", dir.File("in.pcap"), "/dev/stdout", dir.File("p.csv"), dir.File("d.csv"),
                 dir.File("j.json")},
                dir.File("err"), "exec >'" + fifo + "';");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitUntilBlockedIn("pipe_write", 30));
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitUntilSignalTaken(30));
    EXPECT_EQ(child.Wait(0.2), -1) << "the first signal must let the run finish";
    child.Signal(SIGTERM);
    EXPECT_TRUE(KilledBy(child.Wait(10), SIGTERM));

    std::string got;
    char buf[65536];
    for (ssize_t k; (k = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(k));
    ::close(reader);
    ASSERT_GT(got.size(), 4096u) << "the run must have filled the pipe";
    EXPECT_EQ(got.back(), '\n') << "cut row: " << got.substr(got.rfind('\n') + 1);
    const std::vector<std::string> rows = Lines(got);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].rfind("FlowId,", 0), 0u);
    const std::regex flow_row(R"(\d+,[^,]+,\d+\.\d{6},\d+\.\d{6},nan,nan,,,,\w+,\d+)");
    for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_TRUE(std::regex_match(rows[i], flow_row)) << rows[i];
  }
}

TEST(Interrupt, SignalIgnoredAtStartStaysIgnored) {
  TempDir dir;
  // As under nohup: SIGHUP ignored by the parent. It must change nothing; SIGINT still stops
  // the run, and is the signal the process ends by.
  Child child({"-", dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")}, dir.File("err"),
              "trap '' HUP;");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.Feed(Pcap(400)));
  ASSERT_TRUE(child.WaitUntilReaderWaits(30));
  child.Signal(SIGHUP);
  EXPECT_EQ(child.Wait(0.3), -1);
  child.Signal(SIGINT);
  EXPECT_TRUE(KilledBy(child.Wait(30), SIGINT));
  EXPECT_EQ(InterruptedAfter(ReadFile(dir.File("err"))), 400) << ReadFile(dir.File("err"));
}

// A signal that comes once the capture has been read, while the last rows are written: the run
// was still interrupted, so it must not leave a diagnostics document, and it logs the line.
TEST(Interrupt, SignalWhileTheLastRowsAreWrittenLeavesNoDocument) {
  TempDir dir;
  // The packets CSV is a FIFO whose one-page buffer the test has filled: the run blocks when it
  // writes the packet rows out at its very end, and goes on once the test reads.
  const std::string fifo = dir.File("p.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int pipe_end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_end, 0);
  ASSERT_GT(::fcntl(pipe_end, F_SETPIPE_SZ, 4096), 0);
  std::size_t filler = 0;
  for (char c = 'x'; ::write(pipe_end, &c, 1) == 1;) ++filler;
  ASSERT_GT(filler, 0u);

  const int n = 20;  // few enough that every packet row waits in the writer's buffer to the end
  Child child({"--min-flow-packets", "1", "-", dir.File("f.csv"), fifo, dir.File("d.csv"), dir.File("j.json")},
              dir.File("err"));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.Feed(Pcap(n)));
  child.CloseInput();
  ASSERT_TRUE(child.WaitUntilBlockedIn("pipe_write", 30));
  child.Signal(SIGINT);
  ASSERT_TRUE(child.WaitUntilSignalTaken(30));
  std::string got;
  int status = -1;
  for (;;) {
    char buf[4096];
    const ssize_t k = ::read(pipe_end, buf, sizeof buf);
    if (k > 0) {
      got.append(buf, static_cast<std::size_t>(k));
      continue;
    }
    if (status != -1) break;
    status = child.Wait(0.005);
  }
  ::close(pipe_end);
  EXPECT_TRUE(KilledBy(status, SIGINT)) << std::hex << status;
  EXPECT_EQ(InterruptedAfter(ReadFile(dir.File("err"))), n) << ReadFile(dir.File("err"));
  EXPECT_FALSE(FileExists(dir.File("j.json")));
  EXPECT_FALSE(FileExists(dir.File("j.json.tmp")));
  // Every row was still written whole.
  WriteBytes(dir.File("in.pcap"), Pcap(n));
  auto ref = testsupport::RunFlowsift({"--min-flow-packets", "1", dir.File("in.pcap"), dir.File("rf.csv"),
                                       dir.File("rp.csv"), dir.File("rd.csv"), dir.File("rj.json")});
  ASSERT_EQ(ref.status, 0) << ref.err;
  ASSERT_GE(got.size(), filler);
  EXPECT_EQ(got.substr(filler), ReadFile(dir.File("rp.csv")));
  EXPECT_EQ(ReadFile(dir.File("f.csv")), ReadFile(dir.File("rf.csv")));
}

// An output FIFO without a reader keeps the run waiting; the first signal ends that wait as it
// ends a stalled capture. At start-up, before anything was written, the run leaves every file
// as it was; at the end, the CSVs are complete and there is no document.
TEST(Interrupt, FirstSignalEndsAWaitForAFifoReader) {
  const int n = 20;
  struct Case {
    const char* intent;
    int fifo_at;  // position among flows, packets, dns, diagnostics
    long packets_logged;
  } cases[] = {
      {"packets CSV, waited on before any output is emptied", 1, 0},
      {"diagnostics document, waited on after every CSV is written", 3, n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir;
    std::vector<std::string> outputs = {dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"), dir.File("j.json")};
    ASSERT_EQ(::mkfifo(outputs[c.fifo_at].c_str(), 0644), 0);
    // Files of an earlier run.
    for (int i = 0; i < 4; ++i) {
      if (i != c.fifo_at && i != 2) WriteBytes(outputs[i], testsupport::ToBytes("earlier " + std::to_string(i)));
    }
    std::vector<std::string> args = {"--min-flow-packets", "1", "-"};
    args.insert(args.end(), outputs.begin(), outputs.end());
    Child child(args, dir.File("err"));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.Feed(Pcap(n)));
    child.CloseInput();
    // The open of the FIFO is retried until its reader comes: the run sleeps between tries.
    ASSERT_TRUE(child.WaitUntilBlockedIn("nanosleep", 30));
    child.Signal(SIGINT);
    EXPECT_TRUE(KilledBy(child.Wait(10), SIGINT)) << "the first signal must end the wait";
    EXPECT_EQ(InterruptedAfter(ReadFile(dir.File("err"))), c.packets_logged) << ReadFile(dir.File("err"));
    if (c.packets_logged == 0) {
      EXPECT_EQ(ReadFile(outputs[0]), "earlier 0");
      EXPECT_FALSE(FileExists(outputs[2]));  // created by the run, removed again
      EXPECT_EQ(ReadFile(outputs[3]), "earlier 3");
    } else {
      WriteBytes(dir.File("in.pcap"), Pcap(n));
      auto ref = testsupport::RunFlowsift({"--min-flow-packets", "1", dir.File("in.pcap"), dir.File("rf.csv"),
                                           dir.File("rp.csv"), dir.File("rd.csv"), dir.File("rj.json")});
      ASSERT_EQ(ref.status, 0) << ref.err;
      EXPECT_EQ(ReadFile(outputs[0]), ReadFile(dir.File("rf.csv")));
      EXPECT_EQ(ReadFile(outputs[1]), ReadFile(dir.File("rp.csv")));
      EXPECT_EQ(ReadFile(outputs[2]), ReadFile(dir.File("rd.csv")));
    }
    EXPECT_FALSE(FileExists(outputs[3] + ".tmp"));
  }
}

// A capture file cut to a quarter while the run reads it. The run has read the capture's first
// bytes and waits for the reader of its packets FIFO when the file is cut; it then reads on to
// the new end. That end is a read failure, not the capture's end: status 1, one line, and the
// outputs of the whole records before the cut, as a run over those records alone makes them
// (no record made up of missing bytes, no cut row).
TEST(ShrinkingCapture, IsAReadFailure) {
  // The file mapped a window at a time, and read.
  for (const std::string prefix : {"", "FLOWSIFT_SPEEDUPS_OFF=mapped-input"}) {
    SCOPED_TRACE(prefix);
    TempDir dir;
    const Bytes full = Pcap(80000);
    ASSERT_GT(full.size(), std::size_t{8} << 20) << "the cut must lie well past the first read";
    const std::string in = dir.File("in.pcap");
    WriteBytes(in, full);
    const std::string fifo = dir.File("p.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    Child child({"--min-flow-packets", "1", in, dir.File("f.csv"), fifo, dir.File("d.csv"), dir.File("j.json")},
                dir.File("err"), prefix);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitUntilBlockedIn("nanosleep", 30));
    const std::size_t cut = full.size() / 4;
    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(cut)), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string rows;
    char buf[65536];
    for (ssize_t k; (k = ::read(reader, buf, sizeof buf)) > 0;) rows.append(buf, static_cast<std::size_t>(k));
    ::close(reader);
    const int status = child.Wait(60);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << std::hex << status;

    // The records that lie whole before the cut.
    std::size_t whole = 0, end = 24;
    while (end + 16 <= cut) {
      const std::size_t caplen = full[end + 8] | full[end + 9] << 8 | full[end + 10] << 16 | full[end + 11] << 24;
      if (end + 16 + caplen > cut) break;
      end += 16 + caplen;
      ++whole;
    }
    const std::string err = ReadFile(dir.File("err"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m,
                                 std::regex(testsupport::kLogPrefix + "capture read: " + in +
                                            R"( changed while it was read after (\d+) records\n)")))
        << err;
    EXPECT_EQ(std::stoul(m[1].str()), whole);
    WriteBytes(dir.File("whole.pcap"), Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(end)));
    auto ref = testsupport::RunFlowsift({"--min-flow-packets", "1", dir.File("whole.pcap"), dir.File("rf.csv"),
                                         dir.File("rp.csv"), dir.File("rd.csv"), dir.File("rj.json")});
    ASSERT_EQ(ref.status, 0) << ref.err;
    EXPECT_EQ(rows, ReadFile(dir.File("rp.csv")));
    EXPECT_EQ(ReadFile(dir.File("f.csv")), ReadFile(dir.File("rf.csv")));
  }
}

}  // namespace
