#include "core/driver.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <csignal>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commons/quic_fixture.h"
#include "commons/sanitizers.h"
#include "core/logger.h"
#include "support/fixtures.h"
#include "support/tls_builder.h"

namespace {

// A run of `dir`'s in.pcap with `settings` that must succeed, its outputs written there under
// `tag`: the flows, packets and DNS observations CSVs, and the diagnostics without their time
// stamp.
std::vector<std::string> RunOutputs(const testsupport::TempDir& dir, const core::RunSettings& settings,
                                    const std::string& tag) {
  EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File(tag + "f.csv"), dir.File(tag + "p.csv"),
                        dir.File(tag + "d.csv"), dir.File(tag + "j.json"), settings),
            0);
  std::string json = testsupport::ReadFile(dir.File(tag + "j.json"));
  const std::size_t at = json.find("\"generated_utc\"");
  if (at != std::string::npos) json.erase(at, json.find('\n', at) - at);
  return {testsupport::ReadFile(dir.File(tag + "f.csv")), testsupport::ReadFile(dir.File(tag + "p.csv")),
          testsupport::ReadFile(dir.File(tag + "d.csv")), json};
}

// The flows and packets CSVs of RunOutputs.
std::vector<std::string> Csvs(std::vector<std::string> outputs) {
  outputs.resize(2);
  return outputs;
}

// A flow of 8005 packets with a clean-up after every 8000 accepted packets: its first 8000
// packets are written early, the last 5 with its one flow row at the end.
TEST(Drive, LongFlowIsWrittenEarlyAndFinishedOnce) {
  core::RunSettings settings;
  settings.clean_up_every = 8000;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  for (std::uint32_t i = 0; i < 8005; ++i) {
    w.Add(1700000000 + i / 100, (i % 100) * 1000,
          testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 80, 1000 + i, testsupport::kAck));
  }
  w.WriteFile(dir.File("in.pcap"));
  int status = core::Drive(dir.File("in.pcap"), dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                           dir.File("j.json"), settings);
  EXPECT_EQ(status, 0);
  std::string packets = testsupport::ReadFile(dir.File("p.csv"));
  std::string flows = testsupport::ReadFile(dir.File("f.csv"));
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 8006);
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 2);
  EXPECT_NE(flows.find(",1700000000.000000,1700000080.004000,"), std::string::npos) << flows;
  EXPECT_NE(testsupport::ReadFile(dir.File("j.json")).find("\"n_pcap_records_read\": 8005,"), std::string::npos);
}

// A packet the run leaves out as implausible does not set the time of the clean-up it
// triggers: one connection whose 100th packet is stamped 2030 (left out) stays one flow, with
// or without the clean-ups that would change nothing; so does one whose 100th packet comes
// before the floor.
TEST(Drive, ImplausiblePacketDoesNotTimeTheCleanUpItTriggers) {
  for (std::uint32_t stamp : {1893456000u /* 2030 */, 1500000000u /* before the floor */}) {
    for (bool skip_idle : {true, false}) {
      SCOPED_TRACE(std::to_string(stamp) + (skip_idle ? " skipping idle clean-ups" : ""));
      core::RunSettings settings;
      settings.clean_up_every = 100;
      settings.skip_idle_clean_ups = skip_idle;
      testsupport::TempDir dir;
      testsupport::PcapWriter w;
      for (std::uint32_t i = 0; i < 150; ++i) {
        w.Add(i == 99 ? stamp : 1700000000 + i, 0,
              testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 80, 1000 + i, testsupport::kAck));
      }
      w.WriteFile(dir.File("in.pcap"));
      const std::string flows = RunOutputs(dir, settings, "")[0];
      EXPECT_EQ(testsupport::Lines(flows).size(), 2u) << flows;
      EXPECT_NE(flows.find(",1700000000.000000,1700000149.000000,"), std::string::npos) << flows;
    }
  }
}

// The early-write size can be lowered like the clean-up interval: a flow of 23 packets with a
// clean-up after every 4 accepted packets and early writes from 4 is written in six pieces, and
// the rows come out as from one piece.
TEST(Drive, LoweredEarlyWriteSizeWritesInPiecesWithTheSameRows) {
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  for (std::uint32_t i = 0; i < 23; ++i)
    w.Add(1700000000, i * 1000, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 80, 1000 + i, testsupport::kAck));
  w.WriteFile(dir.File("in.pcap"));
  core::RunSettings pieces;
  pieces.clean_up_every = 4;
  pieces.write_early_at = 4;
  const std::vector<std::string> whole = Csvs(RunOutputs(dir, {}, "whole-"));
  EXPECT_EQ(std::count(whole[1].begin(), whole[1].end(), '\n'), 24);
  EXPECT_EQ(Csvs(RunOutputs(dir, pieces, "pieces-")), whole);
  const std::string diag = testsupport::ReadFile(dir.File("pieces-j.json"));
  // Resolved at each of its five early writes and not again when it finished.
  std::size_t entries = 0;
  for (std::size_t at = diag.find("\"flow_id\": 0"); at != std::string::npos; at = diag.find("\"flow_id\": 0", at + 1))
    ++entries;
  EXPECT_EQ(entries, 5u) << diag;
}

// An intermediate clean-up that would change nothing is left out. The capture meets every
// reason one must run (a split, flows idle past the time-out, a key entered by an implausible
// packet, a list grown to the early-write size) between stretches where none holds; a clean-up
// after every other packet, left out where allowed or always run, gives the same four outputs.
TEST(Drive, LeavingOutIdleCleanUpsChangesNoOutput) {
  using testsupport::EthTcp;
  using testsupport::kAck;
  using testsupport::kSyn;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  const std::uint32_t t0 = 1700000000;
  // A idles out while B, older, goes on: a clean-up between finishes A before B.
  const auto b = [&](std::uint32_t at, std::uint32_t seq) {
    w.Add(at, 0, EthTcp("10.0.0.8", "10.0.1.8", 8000, 80, seq, kAck));
  };
  b(t0 - 1000, 1);
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(t0 - 1000, 100000 * (i + 1), EthTcp("10.0.0.9", "10.0.1.9", 9000, 80, i, kAck));
  b(t0 - 800, 2);
  b(t0 - 600, 3);
  b(t0 - 400, 4);
  b(t0 - 300, 5);
  for (std::uint32_t i = 0; i < 2; ++i) w.Add(t0 - 100, i, EthTcp("10.0.0.10", "10.0.1.10", 9100, 80, i, kAck));
  for (std::uint16_t i = 0; i < 40; ++i) w.Add(t0, i * 1000, EthTcp("10.0.0.1", "10.0.1.1", 1000 + i, 80, i, kSyn));
  // Three packets, then a bare SYN on the same five-tuple: a split.
  w.Add(t0 + 1, 0, EthTcp("10.0.0.2", "10.0.1.2", 5000, 443, 10, kSyn));
  w.Add(t0 + 1, 1000, EthTcp("10.0.1.2", "10.0.0.2", 443, 5000, 90, kSyn | kAck));
  w.Add(t0 + 1, 2000, EthTcp("10.0.0.2", "10.0.1.2", 5000, 443, 11, kAck));
  w.Add(t0 + 2, 0, EthTcp("10.0.0.2", "10.0.1.2", 5000, 443, 500, kSyn));
  for (std::uint16_t i = 0; i < 20; ++i) w.Add(t0 + 3, i * 1000, EthTcp("10.0.0.3", "10.0.1.3", 2000 + i, 22, i, kSyn));
  // A reply before 2020 enters its key in the reply's orientation; its client follows later.
  w.Add(1546300800, 0, EthTcp("10.0.1.4", "10.0.0.4", 443, 6000, 7, kSyn | kAck));
  for (std::uint16_t i = 0; i < 10; ++i) w.Add(t0 + 4, i * 1000, EthTcp("10.0.0.5", "10.0.1.5", 3000 + i, 25, i, kSyn));
  w.Add(t0 + 5, 0, EthTcp("10.0.0.4", "10.0.1.4", 6000, 443, 8, kAck));
  // Past the time-out of everything so far, then a flow long enough to be written early.
  for (std::uint32_t i = 0; i < 8010; ++i)
    w.Add(t0 + 400 + i / 1000, (i % 1000) * 1000, EthTcp("10.0.0.6", "10.0.1.6", 7000, 80, 100 + i, kAck));
  for (std::uint16_t i = 0; i < 10; ++i)
    w.Add(t0 + 1000, i * 1000, EthTcp("10.0.0.7", "10.0.1.7", 4000 + i, 80, i, kSyn));
  w.WriteFile(dir.File("in.pcap"));

  const auto run = [&](bool skip_idle, const std::string& tag) {
    core::RunSettings settings;
    settings.clean_up_every = 2;
    settings.hand_over_above = 5;
    settings.skip_idle_clean_ups = skip_idle;
    return RunOutputs(dir, settings, tag);
  };
  const std::vector<std::string> every = run(false, "all-");
  const std::vector<std::string> left_out = run(true, "skip-");
  EXPECT_GT(std::count(every[1].begin(), every[1].end(), '\n'), 8010) << "the long flow's packets are written";
  for (std::size_t i = 0; i < every.size(); ++i) EXPECT_EQ(left_out[i], every[i]) << "output " << i;
}

// Kept payloads are copied by the main thread or, batch by batch, by the copier thread while the
// main thread goes on; every clean-up waits for them, also one that comes in the middle of a
// batch, and so does a split, which examines the flow it closes at once. Names found in
// ClientHellos split over several segments, names carried over splits, flows written early and
// finished ones handed over are the same whoever copies, with clean-ups and without.
TEST(Drive, WhoCopiesTheKeptPayloadsChangesNoOutput) {
  using testsupport::EthTcp;
  using testsupport::kAck;
  using testsupport::kPsh;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  const std::uint32_t t0 = 1700000000;
  constexpr int kFlows = 60;
  std::vector<testsupport::Bytes> hellos;
  for (int f = 0; f < kFlows; ++f) {
    tlstest::ClientHello ch;
    ch.extensions = {tlstest::SniExt({"host" + std::to_string(f) + ".example"}), tlstest::AlpnExt({"h2"})};
    hellos.push_back(tlstest::Record(ch.Build()));
  }
  // The flows take turns, a segment each: every ClientHello comes in three pieces, then data.
  for (std::uint32_t step = 0; step < 12; ++step) {
    for (int f = 0; f < kFlows; ++f) {
      const auto port = static_cast<std::uint16_t>(30000 + f);
      const testsupport::Bytes& ch = hellos[static_cast<std::size_t>(f)];
      const std::size_t third = ch.size() / 3;
      testsupport::Bytes payload;
      std::uint32_t seq = 1000;
      if (step < 3) {
        const std::size_t from = step * third, to = step == 2 ? ch.size() : from + third;
        payload.assign(ch.begin() + static_cast<std::ptrdiff_t>(from), ch.begin() + static_cast<std::ptrdiff_t>(to));
        seq += static_cast<std::uint32_t>(from);
      } else {
        payload.assign(700 + f, static_cast<std::uint8_t>(step * 31 + f));
        seq += static_cast<std::uint32_t>(ch.size() + (step - 3) * 2000);
      }
      w.Add(t0 + step, static_cast<std::uint32_t>(f) * 1000,
            EthTcp("10.0.0.1", "10.0.1.1", port, 443, seq, kPsh | kAck, payload));
      // A bare SYN on every third five-tuple splits its flow.
      if (step == 4 && f % 3 == 0)
        w.Add(t0 + step, static_cast<std::uint32_t>(f) * 1000 + 500,
              EthTcp("10.0.0.1", "10.0.1.1", port, 443, 9, testsupport::kSyn));
    }
  }
  w.WriteFile(dir.File("in.pcap"));

  const auto run = [&](std::size_t copier_above, std::int64_t clean_up_every, const std::string& tag) {
    core::RunSettings settings;
    settings.clean_up_every = clean_up_every;
    settings.write_early_at = 5;
    settings.hand_over_above = 3;
    settings.skip_idle_clean_ups = false;
    settings.concurrency.copier_above = copier_above;
    return RunOutputs(dir, settings, tag);
  };
  for (std::int64_t every : {std::int64_t{7}, core::kCleanUpEvery}) {
    const std::string tag = std::to_string(every);
    const std::vector<std::string> main_thread = run(std::numeric_limits<std::size_t>::max(), every, tag + "main-");
    const std::vector<std::string> copier = run(0, every, tag + "copier-");
    for (int f = 0; f < kFlows; ++f)
      EXPECT_NE(main_thread[0].find("host" + std::to_string(f) + ".example,h2"), std::string::npos) << f;
    EXPECT_EQ(copier, main_thread) << every;
  }
}

// A clean-up that finishes more flows than one save job takes and writes a long flow early:
// the early rows come first in the packets CSV, then those of the finished flows, whether the
// finished flows go to the saver in many small jobs or in one.
TEST(Drive, FlowsFinishedBesideAnEarlyWriteFollowItsRows) {
  using testsupport::EthTcp;
  using testsupport::kAck;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  const std::uint32_t t0 = 1700000000;
  for (std::uint16_t f = 0; f < 10; ++f) {
    for (std::uint32_t i = 0; i < 3; ++i)
      w.Add(t0, f * 10000 + i * 1000, EthTcp("10.0.0.1", "10.0.1.1", 1000 + f, 80, i, kAck));
  }
  // Flow 10: its 8000th packet is the 8030th accepted one, after the others have idled out.
  for (std::uint32_t i = 0; i < 8005; ++i)
    w.Add(t0 + 400 + i / 1000, (i % 1000) * 1000, EthTcp("10.0.0.2", "10.0.1.2", 2000, 80, i, kAck));
  w.WriteFile(dir.File("in.pcap"));

  const auto run = [&](std::size_t hand_over_above, const std::string& tag) {
    core::RunSettings settings;
    settings.clean_up_every = 8030;
    settings.hand_over_above = hand_over_above;
    return RunOutputs(dir, settings, tag);
  };
  const std::vector<std::string> small_jobs = run(2, "small-");
  const std::vector<std::string> one_job = run(1000, "one-");
  // Flow ids of the packet rows, header left out.
  std::vector<std::string> ids;
  std::istringstream rows(small_jobs[1]);
  for (std::string line; std::getline(rows, line);) ids.push_back(line.substr(0, line.find(',')));
  ASSERT_EQ(ids.size(), 1u + 30 + 8005);
  EXPECT_EQ(std::count(ids.begin() + 1, ids.begin() + 8001, "10"), 8000) << "the early rows come first";
  EXPECT_EQ(ids[8001], "0");
  EXPECT_EQ(small_jobs, one_job);
}

// Each run starts from nothing. A run of three short-header packets naming a connection ID
// finds no name for them; a run before it in the same process, whose QUIC Initial registered
// that very ID, changes nothing about that (within one run, the ID carries the name).
TEST(Drive, SecondRunInOneProcessStartsFromNothing) {
  using testsupport::EthUdp;
  testsupport::TempDir dir;
  const std::uint32_t t0 = 1700000000;
  // The client Initial of RFC 9001 (example.com, Destination Connection ID 8394c8f03e515708).
  const auto add_named = [&](testsupport::PcapWriter& w) {
    for (std::uint32_t i = 0; i < 3; ++i)
      w.Add(t0, i * 1000, EthUdp("10.0.0.1", "10.0.0.2", 50000, 443, quictest::Rfc9001ClientInitial()));
  };
  // The same connection from another address: short headers only.
  const auto add_moved = [&](testsupport::PcapWriter& w) {
    for (std::uint32_t i = 0; i < 3; ++i)
      w.Add(t0 + 1, i * 1000, EthUdp("10.0.0.9", "10.0.0.2", 50001, 443, testsupport::FromHex("43 8394c8f03e515708 02")));
  };
  testsupport::PcapWriter named, moved, both;
  add_named(named);
  add_moved(moved);
  add_named(both);
  add_moved(both);
  named.WriteFile(dir.File("named.pcap"));
  moved.WriteFile(dir.File("moved.pcap"));
  both.WriteFile(dir.File("both.pcap"));

  const auto flows_of = [&](const std::string& capture, const std::string& tag) {
    EXPECT_EQ(core::Drive(dir.File(capture), dir.File(tag + "f.csv"), dir.File(tag + "p.csv"), dir.File(tag + "d.csv"),
                          dir.File(tag + "j.json")),
              0);
    return testsupport::ReadFile(dir.File(tag + "f.csv"));
  };
  EXPECT_NE(flows_of("both.pcap", "both-").find("10.0.0.9:50001->10.0.0.2:443->(Protocol: 17),1700000001.000000,"
                                                "1700000001.002000,example.com,"),
            std::string::npos);
  const std::string alone = flows_of("moved.pcap", "alone-");
  EXPECT_NE(alone.find(",nan,nan,,,,unlinkable_migration,"), std::string::npos) << alone;
  EXPECT_NE(flows_of("named.pcap", "named-").find(",example.com,"), std::string::npos);
  EXPECT_EQ(flows_of("moved.pcap", "after-"), alone);
}

void MarkingHandler(int) {}

// The run ignores SIGPIPE and SIGXFSZ so that a write to a pipe without reader or past the
// file-size limit fails like any other; whatever the process had comes back at the end.
TEST(Drive, LeavesTheSignalDispositionsAsItFoundThem) {
  testsupport::TempDir dir;
  testsupport::PcapWriter().Add(1700000000, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 1, 2, 3, 0))
      .WriteFile(dir.File("in.pcap"));
  struct sigaction mark {}, previous[2];
  mark.sa_handler = MarkingHandler;
  sigemptyset(&mark.sa_mask);
  const int kSignals[] = {SIGPIPE, SIGXFSZ};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(::sigaction(kSignals[i], &mark, &previous[i]), 0);
  EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                        dir.File("j.json")),
            0);
  for (int i = 0; i < 2; ++i) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(kSignals[i], &previous[i], &now), 0);
    EXPECT_EQ(now.sa_handler, &MarkingHandler) << strsignal(kSignals[i]);
  }
}

// Version 2 and draft Initials name their flows, and pass their names on through the
// connection IDs, only with --all-quic-versions; without it the run's outputs are those of a
// run that reads version 1 alone. Enough flows close at once for the clean-up to examine
// them on helper threads.
TEST(Drive, AllQuicVersionsNamesVersion2AndDraftFlows) {
  using testsupport::EthUdp;
  testsupport::TempDir dir;
  const std::uint32_t t0 = 1700000000;
  testsupport::PcapWriter w;
  // 300 connections of the RFC 9369 client (example.com, Destination Connection ID
  // 8394c8f03e515708), three Initials each.
  for (std::uint16_t port = 0; port < 300; ++port) {
    for (std::uint32_t i = 0; i < 3; ++i)
      w.Add(t0, port * 10 + i, EthUdp("10.0.1.1", "10.0.0.2", 20000 + port, 443, quictest::Rfc9369ClientInitial()));
  }
  quictest::InitialSpec draft;
  draft.version = 0xff00001d;
  draft.ownVersionKeys = true;
  draft.dcid = testsupport::FromHex("d1d2d3d4d5d6d7d8");
  draft.frames = quictest::CryptoFrame(0, quictest::ClientHello({"draft.example"}, {"h3-29"}));
  draft.padTo = 1162;
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(t0, 5000 + i, EthUdp("10.0.1.2", "10.0.0.2", 40000, 443, quictest::BuildInitial(draft)));
  // The version 2 connection seen again from another address: short headers only.
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(t0 + 1, i, EthUdp("10.0.0.9", "10.0.0.2", 50001, 443, testsupport::FromHex("43 8394c8f03e515708 02")));
  w.WriteFile(dir.File("in.pcap"));

  const auto flows_of = [&](bool all, const std::string& tag) {
    core::RunSettings settings;
    settings.all_quic_versions = all;
    EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File(tag + "f.csv"), dir.File(tag + "p.csv"), dir.File(tag + "d.csv"),
                          dir.File(tag + "j.json"), settings),
              0);
    return testsupport::ReadFile(dir.File(tag + "f.csv"));
  };
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string all = flows_of(true, "all-");
  EXPECT_EQ(count(all, ",example.com,alpn,,,,clienthello,"), 300u) << all;
  EXPECT_NE(all.find("10.0.1.2:40000->10.0.0.2:443->(Protocol: 17),1700000000.005000,1700000000.005002,"
                     "draft.example,h3-29,,,,clienthello,"),
            std::string::npos);
  EXPECT_NE(all.find("10.0.0.9:50001->10.0.0.2:443->(Protocol: 17),1700000001.000000,1700000001.000002,"
                     "example.com,alpn,,,,carry,"),
            std::string::npos);
  EXPECT_NE(testsupport::ReadFile(dir.File("all-j.json")).find("\"carry_quic_cid\""), std::string::npos);

  const std::string dflt = flows_of(false, "default-");
  EXPECT_EQ(count(dflt, ",nan,nan,,,,unsupported_version,"), 301u) << dflt;
  EXPECT_EQ(count(dflt, ",unlinkable_migration,"), 1u) << dflt;
  // The packets and DNS outputs do not depend on the option.
  EXPECT_EQ(testsupport::ReadFile(dir.File("all-p.csv")), testsupport::ReadFile(dir.File("default-p.csv")));
}

}  // namespace

namespace {

// Running out of memory, on whichever thread, ends the process with one line and status 1.
// The death tests start from the handler the driver installs; an allocation that really
// fails is tested end to end (tests/e2e) where no sanitizer replaces the allocator.
class OutOfMemory : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char* const kOutOfMemoryLine = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} out of memory after 7 packets\n$";

TEST_F(OutOfMemory, UncaughtBadAllocOnAnyThreadGivesOneLine) {
  EXPECT_EXIT(
      {
        static std::atomic<std::uint64_t> packets{7};
        core::ExitOnOutOfMemory(&packets);
        // Several threads fail at once: still one line.
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([] { throw std::bad_alloc(); });
        for (auto& t : threads) t.join();
      },
      testing::ExitedWithCode(1), kOutOfMemoryLine);
}

#if !FLOWSIFT_UNDER_ASAN && !FLOWSIFT_UNDER_TSAN
TEST_F(OutOfMemory, FailedAllocationGivesOneLine) {
  EXPECT_EXIT(
      {
        static std::atomic<std::uint64_t> packets{7};
        core::ExitOnOutOfMemory(&packets);
        std::thread([] {
          volatile std::size_t huge = std::size_t(1) << 62;
          void* p = ::operator new(huge);
          ::operator delete(p);
        }).join();
      },
      testing::ExitedWithCode(1), kOutOfMemoryLine);
}

// OpenSSL's allocations end the same way, rather than as a failed decryption.
TEST_F(OutOfMemory, FailedCryptoAllocationGivesOneLine) {
  EXPECT_EXIT(
      {
        static std::atomic<std::uint64_t> packets{7};
        core::ExitOnOutOfMemory(&packets);
        volatile std::size_t huge = std::size_t(1) << 62;
        OPENSSL_free(OPENSSL_malloc(huge));
      },
      testing::ExitedWithCode(1), kOutOfMemoryLine);
}
#endif

}  // namespace
