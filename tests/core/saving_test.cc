#include "core/saving.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "support/csv_file.h"
#include "support/fixtures.h"

namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kT0 = 1700000000LL * kSec;

commons::Flow MakeFlow(std::int64_t id, int packets, std::uint16_t port = 443) {
  commons::Flow f;
  f.FlowID = id;
  f.FiveTuple.ClientIP = commons::IPAddress::FromBytes(testsupport::IpAddr("10.0.0.1"));
  f.FiveTuple.ServerIP = commons::IPAddress::FromBytes(testsupport::IpAddr("10.0.0.2"));
  f.FiveTuple.ClientPort = 40000;
  f.FiveTuple.ServerPort = port;
  f.FiveTuple.Protocol = 6;
  f.StartTime = kT0;
  f.EndTime = kT0 + packets * kSec;
  f.SNI = "example.com";
  f.ALPN = "h2";
  f.Reason = commons::SNIReason::kClientHello;
  for (int i = 0; i < packets; ++i) {
    commons::PacketInfo p;
    p.PacketLength = 60 + i;
    p.Timestamp = kT0 + i * kSec;
    p.Direction = static_cast<std::uint8_t>(i % 2);
    f.Packets.push_back(std::move(p));
  }
  return f;
}

// Flows own their packet lists: a job is built by moving them in.
template <typename... F>
std::vector<commons::Flow> Job(F&&... flows) {
  std::vector<commons::Flow> v;
  (v.push_back(std::forward<F>(flows)), ...);
  return v;
}

// A record of `f` with copies of its packet records (these carry no payload).
commons::Flow CopyOf(const commons::Flow& f) {
  commons::Flow c;
  static_cast<commons::FlowFields&>(c) = f;
  for (const commons::PacketInfo& p : f.Packets) {
    commons::PacketInfo& q = c.Packets.emplace_back();
    q.PacketLength = p.PacketLength;
    q.Timestamp = p.Timestamp;
    q.TCP_SEQ = p.TCP_SEQ;
    q.Direction = p.Direction;
  }
  return c;
}

struct Outputs {
  testsupport::TempDir dir;
  std::unique_ptr<commons::CsvWriter> flows = testsupport::OpenCsvFile(dir.File("flows.csv")),
                                      packets = testsupport::OpenCsvFile(dir.File("packets.csv"));
  commons::CsvOutput flows_out{*flows, commons::MergedFlowsSchema};
  commons::CsvOutput packets_out{*packets, commons::PacketsSchema};

  void Save(const std::vector<commons::Flow>& flows_, bool with_flows) {
    core::Save(flows_, with_flows, flows_out, packets_out);
  }
  std::string Flows() {
    EXPECT_EQ(flows->Close(), "");
    return testsupport::ReadFile(dir.File("flows.csv"));
  }
  std::string Packets() {
    EXPECT_EQ(packets->Close(), "");
    return testsupport::ReadFile(dir.File("packets.csv"));
  }
};

const char* kPacketsHeader = "FlowId,PacketLength,Timestamp,Direction\n";
const char* kFlowsHeader =
    "FlowId,FiveTuple,StartTime,EndTime,SNI,ALPN,DNSName,DNSDelta,DNSCandidates,SNIReason,ImplausibleTsSkipped\n";

TEST(Save, NoFlowsLeavesBothFilesEmpty) {
  Outputs o;
  o.Save({}, true);
  o.Save({}, false);
  EXPECT_EQ(o.Flows(), "");
  EXPECT_EQ(o.Packets(), "");
}

TEST(Save, PacketsOnlyJobThenFinishedJob) {
  Outputs o;
  // A long flow written early, then finished with two more packets; a second flow
  // finished in the same job, listed first (rows follow job order, not id order).
  commons::Flow early = MakeFlow(7, 3);
  o.Save(Job(std::move(early)), false);
  ASSERT_TRUE(o.packets->Flush());
  ASSERT_TRUE(o.flows->Flush());
  EXPECT_EQ(testsupport::ReadFile(o.dir.File("packets.csv")).rfind(kPacketsHeader, 0), 0u);
  EXPECT_EQ(testsupport::ReadFile(o.dir.File("flows.csv")), "") << "no flow row yet, so no flows header";

  commons::Flow rest = MakeFlow(7, 2);
  o.Save(Job(std::move(rest), MakeFlow(3, 1, 8443)), true);
  EXPECT_EQ(o.Packets(), std::string(kPacketsHeader) +
                             "7,60,1700000000.000000,0\n7,61,1700000001.000000,1\n7,62,1700000002.000000,0\n"
                             "7,60,1700000000.000000,0\n7,61,1700000001.000000,1\n"
                             "3,60,1700000000.000000,0\n");
  EXPECT_EQ(o.Flows(), std::string(kFlowsHeader) +
                           "7,10.0.0.1:40000->10.0.0.2:443->(Protocol: 6),1700000000.000000,1700000002.000000,"
                           "example.com,h2,,,,clienthello,0\n"
                           "3,10.0.0.1:40000->10.0.0.2:8443->(Protocol: 6),1700000000.000000,1700000001.000000,"
                           "example.com,h2,,,,clienthello,0\n");
}

TEST(Save, FinishedFlowsWithoutPacketsWriteFlowRowsOnly) {
  Outputs o;
  o.Save(Job(MakeFlow(1, 0), MakeFlow(2, 0)), true);
  EXPECT_EQ(o.Packets(), "");
  std::string flows = o.Flows();
  EXPECT_EQ(flows.rfind(kFlowsHeader, 0), 0u);
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 3);
}

TEST(Save, ManyRowsSpanManyBuffers) {
  Outputs o;
  o.Save(Job(MakeFlow(1, 8000)), false);
  o.Save(Job(MakeFlow(1, 5)), true);
  std::string packets = o.Packets();
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 8006);
  std::string want_tail = "1,64,1700000004.000000,0\n";
  EXPECT_EQ(packets.substr(packets.size() - want_tail.size()), want_tail);
  std::string flows = o.Flows();
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 2);
}

// A failed write loses nothing but that file's rows: later jobs are accepted silently, the
// other file is written whole, and the writer reports its first error when closed.
TEST(Save, WriteFailureIsKeptNotThrown) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP();
  commons::CsvWriter full(fd, true, "/dev/full");
  Outputs o;
  commons::CsvOutput full_out(full, commons::PacketsSchema);
  core::Save(Job(MakeFlow(1, 200)), true, o.flows_out, full_out);  // more than one buffer
  core::Save(Job(MakeFlow(2, 200)), true, o.flows_out, full_out);
  EXPECT_EQ(full.Close(), "write /dev/full: no space left on device");
  const std::string flows = o.Flows();
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 3);
}

// The saver encodes jobs on several threads: the files must hold exactly what one Save per
// job, in the order the jobs were sent, writes. Jobs vary from empty to thousands of rows,
// with names that need quoting, so encoding times differ and threads finish out of order.
// One job is large enough to be written straight from its records.
TEST(Saver, SeveralThreadsWriteTheJobsInTheirOrder) {
  std::mt19937 rng(7);
  std::vector<core::SaveJob> jobs;
  std::int64_t id = 0;
  for (int j = 0; j < 300; ++j) {
    core::SaveJob job;
    job.SaveFlowData = j % 4 != 1;
    const int flows = j < 2 ? 0 : static_cast<int>(rng() % 12);
    for (int k = 0; k < flows; ++k) {
      const int packets = rng() % 9 == 0 ? 3000 : static_cast<int>(rng() % 40);
      commons::Flow f = MakeFlow(id++, packets, static_cast<std::uint16_t>(1 + rng() % 60000));
      if (rng() % 5 == 0) f.SNI = "a,\"quoted\" name." + std::to_string(id);
      job.Flows.push_back(std::move(f));
    }
    // Long flows' early saves: too many rows to encode ahead, written when their turn comes,
    // also right after one another while later jobs are encoded ahead.
    if (j == 40 || j == 150 || j == 151) job.Flows.push_back(MakeFlow(id++, 70000));
    jobs.push_back(std::move(job));
  }

  Outputs one;
  for (const core::SaveJob& job : jobs) one.Save(job.Flows, job.SaveFlowData);

  Outputs many;
  {
    base::BoundedQueue<core::SaveJob> queue(8);
    core::Saver saver(queue, *many.flows, *many.packets, 4);
    for (const core::SaveJob& job : jobs) {
      core::SaveJob copy;
      copy.SaveFlowData = job.SaveFlowData;
      for (const commons::Flow& f : job.Flows) copy.Flows.push_back(CopyOf(f));
      queue.Push(std::move(copy));
    }
    queue.Close();
    saver.Join();
  }
  const std::string packets = many.Packets(), flows = many.Flows();
  EXPECT_EQ(packets.rfind(kPacketsHeader, 0), 0u);
  EXPECT_EQ(flows.rfind(kFlowsHeader, 0), 0u);
  EXPECT_EQ(packets, one.Packets());
  EXPECT_EQ(flows, one.Flows());
}

TEST(Saver, NoJobsWriteNothing) {
  Outputs o;
  base::BoundedQueue<core::SaveJob> queue(4);
  core::Saver saver(queue, *o.flows, *o.packets, 3);
  queue.Push(core::SaveJob{});
  queue.Close();
  saver.Join();
  EXPECT_EQ(o.Flows(), "");
  EXPECT_EQ(o.Packets(), "");
}

// A writer over memory encodes exactly as one over a file, quoting included.
TEST(CsvWriter, MemorySinkMatchesFile) {
  testsupport::TempDir dir;
  auto file = testsupport::OpenCsvFile(dir.File("x.csv"));
  ASSERT_TRUE(file);
  std::string mem;
  commons::CsvWriter sink(&mem);
  std::string big(10000, 'x');
  for (commons::CsvWriter* w : {file.get(), &sink}) {
    w->WriteRow({"plain", "with,comma", "with \"quote\"", "", " lead"});
    w->WriteRaw(big.data(), big.size());
    w->WriteRow({"\\."});
  }
  EXPECT_TRUE(sink.Flush());
  EXPECT_EQ(sink.Close(), "");
  EXPECT_EQ(file->Close(), "");
  EXPECT_EQ(mem, testsupport::ReadFile(dir.File("x.csv")));
  const std::string first = "plain,\"with,comma\",\"with \"\"quote\"\"\",,\" lead\"\n";
  EXPECT_EQ(mem.substr(0, first.size()), first);
}

}  // namespace
