// DNS hook and the DNS observations writer: queries noted, responses matched, rows and counters.
#include "core/dns_hook.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commons/dns_obs.h"
#include "commons/sanitizers.h"
#include "core/context.h"
#include "core/dns_obs_writer.h"
#include "core/dns_stage.h"
#include "core/output_paths.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"
#include "support/held_packet.h"

namespace {

using testsupport::Bytes;
using testsupport::DnsMessage;
using testsupport::ReadFile;
using testsupport::TempDir;

constexpr commons::Instant kT0 = 1'700'000'000'000'000'000;
const char* const kHeader = "ip,canonical_name,answer_ts\n";

testsupport::HeldPacket MakePacket(const Bytes& frame, commons::Instant ts) { return {frame, ts}; }

commons::IPAddress Ip(const std::string& text) { return commons::IPAddress::FromBytes(testsupport::IpAddr(text)); }

// The DNS observations writer on `path` as a run makes it: the outputs opened, checked and
// emptied, then the DNS one taken over. Null, with `*error` set, when an output cannot be opened.
std::unique_ptr<core::DnsObsWriter> OpenDnsObsWriter(const std::string& path, std::string* error = nullptr) {
  TempDir others;
  const core::OutputFiles::Paths paths{others.File("f.csv"), others.File("p.csv"), path, others.File("d.json")};
  core::OutputFiles out;
  std::string stop = out.Open(STDIN_FILENO, "-", paths);
  EXPECT_EQ(stop, "");
  core::OutputFiles::Csv failed;
  std::string why;
  if (!out.Truncate(failed, why)) {
    EXPECT_EQ(failed, core::OutputFiles::kDnsObs);
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return std::make_unique<core::DnsObsWriter>(out.TakeWriter(core::OutputFiles::kDnsObs));
}

// A run context with a writer over a temporary file and a strict tracker, for one test.
class DnsHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = OpenDnsObsWriter(dir.File("dns.csv"));
    ASSERT_TRUE(writer);
    collector = commons::NewDNSObsCollector(true, &diag);
    ctx.dnsObsWriter = writer.get();
    ctx.dnsCollector = collector.get();
  }

  // One UDP packet from src:sport to dst:dport through the hook, with its own five-tuple.
  void Send(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
            const Bytes& payload, commons::Instant ts = kT0) {
    testsupport::HeldPacket p = MakePacket(testsupport::EthUdp(src, dst, sport, dport, payload), ts);
    commons::FiveTuple ft{Ip(src), Ip(dst), sport, dport, 17};
    core::handleDnsPacket(ctx, p.packet, ft);
  }
  std::string Finish() {
    EXPECT_EQ(writer->Close(), "");
    return ReadFile(dir.File("dns.csv"));
  }

  TempDir dir;
  core::RunContext ctx;
  commons::SessionDiagnostics& diag = ctx.sessionDiag;
  std::unique_ptr<core::DnsObsWriter> writer;
  std::unique_ptr<commons::DNSObsCollector> collector;
};

Bytes Query(std::uint16_t id, const std::string& name = "www.example.com") {
  return DnsMessage().Query().Id(id).Question(name).Build();
}

TEST_F(DnsHookTest, AcceptedResponseGivesOneRowPerAddressInRecordOrder) {
  Send("10.0.0.2", 5000, "10.0.0.1", 53, Query(7));
  Send("10.0.0.1", 53, "10.0.0.2", 5000,
       DnsMessage()
           .Id(7)
           .Question("www.example.com")
           .CNAME("www.example.com", "edge.cdn.test")
           .A("edge.cdn.test", "192.0.2.10")
           .A("edge.cdn.test", "192.0.2.11")
           .AAAA("edge.cdn.test", "2001:db8::5")
           .Build(),
       kT0 + 250'000);
  EXPECT_EQ(diag.DnsAnswersAccepted, 3u);
  EXPECT_EQ(Finish(), std::string(kHeader) +
                          "192.0.2.10,edge.cdn.test,1700000000.000250\n"
                          "192.0.2.11,edge.cdn.test,1700000000.000250\n"
                          "2001:db8::5,edge.cdn.test,1700000000.000250\n");
}

TEST_F(DnsHookTest, CountersAndRefusals) {
  const Bytes answer = DnsMessage().Id(9).Question("a.test").A("a.test", "192.0.2.1").Build();
  struct Step {
    const char* why;
    std::string src;
    std::uint16_t sport;
    std::string dst;
    std::uint16_t dport;
    Bytes payload;
    std::uint64_t qr, source, txnid, accepted;  // counters after the step
  } steps[] = {
      {"11-byte payload to port 53", "10.0.0.2", 5000, "10.0.0.1", 53, Bytes(11, 0), 0, 0, 0, 0},
      {"11-byte payload from port 53", "10.0.0.1", 53, "10.0.0.2", 5000, Bytes(11, 0xFF), 0, 0, 0, 0},
      {"query from port 53 to 40000", "10.0.0.2", 53, "10.0.0.1", 40000, Query(1), 1, 0, 0, 0},
      {"response from 40000 to 53", "10.0.0.1", 40000, "10.0.0.2", 53, answer, 1, 1, 0, 0},
      {"response whose query was never seen", "10.0.0.1", 53, "10.0.0.2", 5000, answer, 1, 1, 1, 0},
      {"the query", "10.0.0.2", 5000, "10.0.0.1", 53, Query(9), 1, 1, 1, 0},
      {"response from another resolver", "10.0.0.9", 53, "10.0.0.2", 5000, answer, 1, 1, 2, 0},
      {"the response", "10.0.0.1", 53, "10.0.0.2", 5000, answer, 1, 1, 2, 1},
      {"the same response again", "10.0.0.1", 53, "10.0.0.2", 5000, answer, 1, 1, 3, 1},
  };
  for (const Step& s : steps) {
    Send(s.src, s.sport, s.dst, s.dport, s.payload);
    EXPECT_EQ(diag.DnsAnswersRejectedQR, s.qr) << s.why;
    EXPECT_EQ(diag.DnsAnswersRejectedSource, s.source) << s.why;
    EXPECT_EQ(diag.DnsAnswersRejectedTxnid, s.txnid) << s.why;
    EXPECT_EQ(diag.DnsAnswersAccepted, s.accepted) << s.why;
  }
  EXPECT_EQ(Finish(), std::string(kHeader) + "192.0.2.1,a.test,1700000000.000000\n");
}

TEST_F(DnsHookTest, AcceptedResponseWithoutAddressesUsesUpTheQuery) {
  struct Case {
    const char* why;
    Bytes response;
  } cases[] = {
      {"only CNAME records", DnsMessage().Id(3).Question("a.test").CNAME("a.test", "b.test").Build()},
      {"malformed answer section", DnsMessage().Id(3).Question("a.test").A("a.test", "192.0.2.1").AnCount(2).Build()},
  };
  for (const Case& c : cases) {
    Send("10.0.0.2", 6000, "10.0.0.1", 53, Query(3, "a.test"));
    Send("10.0.0.1", 53, "10.0.0.2", 6000, c.response);
    EXPECT_EQ(diag.DnsAnswersAccepted, 0u) << c.why;
    EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 0u) << c.why;
    // A well-formed copy now finds no pending query.
    Send("10.0.0.1", 53, "10.0.0.2", 6000, DnsMessage().Id(3).Question("a.test").A("a.test", "192.0.2.1").Build());
    EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 1u) << c.why;
    diag.DnsAnswersRejectedTxnid = 0;
  }
  EXPECT_EQ(Finish(), kHeader);
}

TEST_F(DnsHookTest, ImplausibleTimestampStillGivesRows) {
  const commons::Instant old = 1'000'000'000'000'000'000;  // 2001
  Send("2001:db8::2", 5353, "2001:db8::1", 53, Query(1));
  Send("2001:db8::1", 53, "2001:db8::2", 5353,
       DnsMessage().Id(1).Question("v6.test").AAAA("v6.test", "::ffff:192.0.2.1").Build(), old);
  EXPECT_EQ(Finish(), std::string(kHeader) + "192.0.2.1,v6.test,1000000000.000000\n");
}

TEST_F(DnsHookTest, PortFiftyThreeOnBothSidesGoesByTheQrBit) {
  Send("10.0.0.2", 53, "10.0.0.1", 53, Query(4));
  Send("10.0.0.1", 53, "10.0.0.2", 53, DnsMessage().Id(4).Question("a.test").A("a.test", "192.0.2.4").Build());
  EXPECT_EQ(diag.DnsAnswersAccepted, 1u);
  EXPECT_EQ(diag.DnsAnswersRejectedQR, 0u);
}

TEST_F(DnsHookTest, ControlBytesInNamesAreScreened) {
  Send("10.0.0.2", 5000, "10.0.0.1", 53, Query(5, "a.test"));
  Bytes owner{2, 'a', '\n', 4, 't', 'e', 's', 't', 0};
  Send("10.0.0.1", 53, "10.0.0.2", 5000,
       DnsMessage().Id(5).Question("a.test").Record(owner, 1, Bytes{192, 0, 2, 5}).Build());
  EXPECT_EQ(Finish(), std::string(kHeader) + "192.0.2.5,nan,1700000000.000000\n");
}

TEST_F(DnsHookTest, TcpPacketsAreIgnored) {
  testsupport::HeldPacket p = MakePacket(testsupport::EthTcp("10.0.0.1", "10.0.0.2", 53, 5000, 1, testsupport::kAck,
                                                             DnsMessage().Id(1).A("a.test", "192.0.2.1").Build()),
                                         kT0);
  core::handleDnsPacket(ctx, p.packet, commons::FiveTuple{Ip("10.0.0.1"), Ip("10.0.0.2"), 53, 5000, 6});
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 0u);
  EXPECT_EQ(Finish(), kHeader);
}

TEST(DnsHookContextTest, WithoutWriterOrTrackerNothingIsRecorded) {
  core::RunContext ctx;
  testsupport::HeldPacket p = MakePacket(testsupport::EthUdp("10.0.0.2", "10.0.0.1", 40000, 53, Query(1)), kT0);
  core::handleDnsPacket(ctx, p.packet, commons::FiveTuple{Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, 53, 17});

  // A writer without tracker: queries are not noted, responses not matched.
  TempDir dir;
  auto w = OpenDnsObsWriter(dir.File("d.csv"));
  ASSERT_TRUE(w);
  ctx.dnsObsWriter = w.get();
  core::handleDnsPacket(ctx, p.packet, commons::FiveTuple{Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, 53, 17});
  testsupport::HeldPacket r = MakePacket(
      testsupport::EthUdp("10.0.0.1", "10.0.0.2", 53, 40000, DnsMessage().Id(1).A("a.test", "192.0.2.1").Build()), kT0);
  core::handleDnsPacket(ctx, r.packet, commons::FiveTuple{Ip("10.0.0.1"), Ip("10.0.0.2"), 53, 40000, 17});
  EXPECT_EQ(ctx.sessionDiag.DnsAnswersAccepted, 0u);
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(ReadFile(dir.File("d.csv")), kHeader);
}

// ---- the hook on the stage's threads ----

// A run's DNS traffic in miniature, many times over: answered queries (one with a CNAME chain,
// one over IPv6), queries never answered, responses never asked for or answered twice, refusals
// by QR bit and by port, short and TCP packets, and port 53 on both sides. Enough of it to fill
// many of the stage's blocks and to push queries out of the tracker's window.
struct DnsTraffic {
  std::vector<testsupport::HeldPacket> packets;
  std::vector<commons::FiveTuple> tuples;

  void Add(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
           const Bytes& payload, commons::Instant ts, bool tcp = false) {
    packets.push_back(MakePacket(tcp ? testsupport::EthTcp(src, dst, sport, dport, 1, testsupport::kAck, payload)
                                     : testsupport::EthUdp(src, dst, sport, dport, payload),
                                 ts));
    tuples.push_back(commons::FiveTuple{Ip(src), Ip(dst), sport, dport, static_cast<std::uint8_t>(tcp ? 6 : 17)});
  }
};

DnsTraffic ManyExchanges(int rounds) {
  DnsTraffic t;
  for (int i = 0; i < rounds; ++i) {
    const commons::Instant ts = kT0 + std::int64_t{i} * 1'000'123;
    const std::string client = "10.1." + std::to_string(i % 200) + "." + std::to_string(1 + i % 250);
    const auto id = static_cast<std::uint16_t>(i);
    const std::uint16_t port = static_cast<std::uint16_t>(1024 + i % 50000);
    const std::string name = "h" + std::to_string(i) + ".Example.test";
    t.Add(client, port, "10.0.0.53", 53, Query(id, name), ts);
    // Every seventh query goes unanswered until far later, when it has left the window.
    if (i % 7 == 3) continue;
    Bytes answer = DnsMessage()
                       .Id(id)
                       .Question(name)
                       .CNAME(name, "edge" + std::to_string(i % 5) + ".cdn.test")
                       .A("edge" + std::to_string(i % 5) + ".cdn.test", "192.0.2." + std::to_string(i % 256))
                       .AAAA("edge" + std::to_string(i % 5) + ".cdn.test", "2001:db8::" + std::to_string(i % 999))
                       .Build();
    t.Add("10.0.0.53", 53, client, port, answer, ts + 500);
    if (i % 11 == 0) t.Add("10.0.0.53", 53, client, port, answer, ts + 700);           // again: refused
    if (i % 13 == 0) t.Add("10.0.0.99", 53, client, port, answer, ts + 800);           // another resolver
    if (i % 17 == 0) t.Add(client, 53, "10.0.0.53", 4000, Query(id), ts + 900);        // query not to 53
    if (i % 19 == 0) t.Add("10.0.0.53", 4000, client, 53, answer, ts + 900);           // response not from 53
    if (i % 23 == 0) t.Add("10.0.0.53", 53, client, port, Bytes(11, 0x80), ts + 900);  // too short
    if (i % 29 == 0) t.Add("10.0.0.53", 53, client, port, answer, ts + 900, true);     // over TCP
  }
  for (int i = 3; i < rounds; i += 70) {
    const std::string client = "10.1." + std::to_string(i % 200) + "." + std::to_string(1 + i % 250);
    t.Add("10.0.0.53", 53, client, static_cast<std::uint16_t>(1024 + i % 50000),
          DnsMessage().Id(static_cast<std::uint16_t>(i)).Question("late.test").A("late.test", "192.0.2.1").Build(),
          kT0 + std::int64_t{rounds} * 1'000'123);
  }
  t.Add("2001:db8::2", 53, "2001:db8::1", 53, Query(77), kT0);
  t.Add("2001:db8::1", 53, "2001:db8::2", 53, DnsMessage().Id(77).Question("v6.test").AAAA("v6.test", "::1").Build(),
        kT0 + 1);
  return t;
}

// The stage, fed from a thread of its own as the relay feeds it, writes the same rows and
// counts the same answers and refusals as the main thread's hook on the same packets.
TEST(DnsStageTest, SameRowsAndCountersAsTheHookOnTheMainThread) {
  for (int rounds : {0, 3, 20000}) {
    DnsTraffic traffic = ManyExchanges(rounds);
    TempDir dir;

    core::RunContext ctx;
    auto inlineWriter = OpenDnsObsWriter(dir.File("inline.csv"));
    ASSERT_TRUE(inlineWriter);
    auto collector = commons::NewDNSObsCollector(true, &ctx.sessionDiag);
    ctx.dnsObsWriter = inlineWriter.get();
    ctx.dnsCollector = collector.get();
    for (std::size_t i = 0; i < traffic.packets.size(); ++i)
      if (core::GoesToDnsHook(traffic.tuples[i]))
        core::handleDnsPacket(ctx, traffic.packets[i].packet, traffic.tuples[i]);
    EXPECT_EQ(inlineWriter->Close(), "");

    auto stagedWriter = OpenDnsObsWriter(dir.File("staged.csv"));
    ASSERT_TRUE(stagedWriter);
    commons::SessionDiagnostics staged = commons::NewSessionDiagnostics(capture::kZeroInstant);
    {
      core::DnsStage stage(*stagedWriter);
      std::thread relay([&] {
        for (std::size_t i = 0; i < traffic.packets.size(); ++i)
          if (core::GoesToDnsHook(traffic.tuples[i])) stage.Offer(traffic.packets[i].packet, traffic.tuples[i]);
        stage.EndOfInput();
      });
      relay.join();
      stage.Join(staged);
    }
    EXPECT_EQ(stagedWriter->Close(), "");

    const std::string rows = ReadFile(dir.File("inline.csv"));
    EXPECT_EQ(ReadFile(dir.File("staged.csv")), rows) << rounds << " rounds";
    const commons::SessionDiagnostics& want = ctx.sessionDiag;
    EXPECT_EQ(staged.DnsAnswersAccepted, want.DnsAnswersAccepted) << rounds;
    EXPECT_EQ(staged.DnsAnswersRejectedQR, want.DnsAnswersRejectedQR) << rounds;
    EXPECT_EQ(staged.DnsAnswersRejectedSource, want.DnsAnswersRejectedSource) << rounds;
    EXPECT_EQ(staged.DnsAnswersRejectedTxnid, want.DnsAnswersRejectedTxnid) << rounds;
    if (rounds == 20000) {
      // The traffic has all of it: more accepted responses than a few blocks hold (the offered
      // packets fill several times the blocks the stage queues), and every kind of refusal.
      EXPECT_GT(rows.size(), std::size_t{1} << 20);
      EXPECT_GT(want.DnsAnswersRejectedQR, 0u);
      EXPECT_GT(want.DnsAnswersRejectedSource, 0u);
      EXPECT_GT(want.DnsAnswersRejectedTxnid, 0u);
    }
  }
}

// Bytes the C library's allocator has handed out and not yet taken back.
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A DNS query to port 53 over IPv6 whose UDP payload of `size` bytes is carried as a jumbogram:
// far larger than the stage's blocks.
testsupport::HeldPacket JumboQuery(std::size_t size) {
  Bytes udp;
  testsupport::PutU16BE(udp, 5353);
  testsupport::PutU16BE(udp, 53);
  testsupport::PutU32BE(udp, 0);  // length 0 (a jumbogram's) and no checksum
  udp.resize(8 + size, 0);
  Bytes ip = {0x60, 0, 0, 0, 0, 0, 0 /* hop-by-hop */, 64};
  for (const char* a : {"2001:db8::1", "2001:db8::53"}) {
    const Bytes b = testsupport::IpAddr(a);
    ip.insert(ip.end(), b.begin(), b.end());
  }
  ip.insert(ip.end(), {17, 0, 0xC2, 4});
  testsupport::PutU32BE(ip, static_cast<std::uint32_t>(8 + udp.size()));
  ip.insert(ip.end(), udp.begin(), udp.end());
  return MakePacket(testsupport::Ethernet(ip, true), kT0);
}

// The stage keeps a few emptied blocks for reuse; one that grew for a payload far larger than a
// block is not kept at that size: after eight 8 MiB payloads the stage holds no more than its
// usual blocks.
TEST(DnsStageTest, BlocksThatGrewForALargePayloadAreNotKept) {
  if (commons::kAddressSanitizer || commons::kThreadSanitizer)
    GTEST_SKIP() << "the sanitizers' allocators keep no count";
  TempDir dir;
  auto writer = OpenDnsObsWriter(dir.File("d.csv"));
  ASSERT_TRUE(writer);
  std::vector<testsupport::HeldPacket> packets;
  for (int i = 0; i < 8; ++i) packets.push_back(JumboQuery(std::size_t{8} << 20));
  const commons::FiveTuple ft{Ip("2001:db8::1"), Ip("2001:db8::53"), 5353, 53, 17};
  ASSERT_EQ(packets[0].packet.GetLayers().udp.payload.size(), std::size_t{8} << 20);
  const std::size_t before = HeapInUse();
  core::DnsStage stage(*writer);
  for (testsupport::HeldPacket& p : packets) stage.Offer(p.packet, ft);
  stage.EndOfInput();
  commons::SessionDiagnostics diag = commons::NewSessionDiagnostics(capture::kZeroInstant);
  stage.Join(diag);
  EXPECT_LT(HeapInUse() - before, std::size_t{8} << 20);
  EXPECT_EQ(writer->Close(), "");
}

// ---- writer ----

TEST(DnsObsWriterTest, HeaderOnceAndModeAndTruncation) {
  TempDir dir;
  const std::string path = dir.File("obs.csv");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("old content that must go\n", f);
    std::fclose(f);
  }
  auto w = OpenDnsObsWriter(path);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Append({"192.0.2.1", "a,b", kT0}), "");
  EXPECT_EQ(w->Append({"2001:db8::1", " lead", kT0 + 2'000}), "");
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(ReadFile(path), std::string(kHeader) +
                                "192.0.2.1,\"a,b\",1700000000.000000\n"
                                "2001:db8::1,\" lead\",1700000000.000002\n");

  const std::string fresh = dir.File("fresh.csv");
  auto e = OpenDnsObsWriter(fresh);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Close(), "");
  EXPECT_EQ(ReadFile(fresh), kHeader);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(DnsObsWriterTest, ManyRowsPassThroughTheBuffer) {
  TempDir dir;
  auto w = OpenDnsObsWriter(dir.File("big.csv"));
  ASSERT_TRUE(w);
  std::string want = kHeader;
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    w->Append({ip, "host" + std::to_string(i) + ".test", kT0});
    want += ip + ",host" + std::to_string(i) + ".test,1700000000.000000\n";
  }
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(ReadFile(dir.File("big.csv")), want);
}

TEST(DnsObsWriterTest, OpenAndWriteFailuresAreReported) {
  std::string err;
  auto none = OpenDnsObsWriter("/nonexistent-dir/x/obs.csv", &err);
  EXPECT_FALSE(none);
  EXPECT_EQ(err, "open /nonexistent-dir/x/obs.csv: no such file or directory");

  // /dev/full accepts the open and fails every write: the final flush must be reported.
  if (testsupport::FileExists("/dev/full")) {
    auto w = OpenDnsObsWriter("/dev/full");
    ASSERT_TRUE(w);
    w->Append({"192.0.2.1", "a.test", kT0});
    EXPECT_NE(w->Close(), "");
  }
}

}  // namespace
