// QUIC captures of the shared folder against tshark: every UDP conversation whose client
// Initial tshark decrypts as version 1, version 2 or a draft from 23 to 34 must give, when all
// those versions are read, the server names and first ALPN that tshark shows; by default only
// the version 1 ones do, and the others give "quic_v2", as do conversations whose ClientHello
// tshark finds in any other version. UDP payloads are taken from tshark too, so this checks
// the QUIC code alone, independent of the capture reader and of capture times. Skipped
// without tshark or the captures.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commons/quic_sni_extractor.h"
#include "commons/sni_step.h"
#include "quic_fixture.h"

namespace commons {
namespace {

const char* const kTshark = "/usr/bin/tshark";

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '\t') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

struct Conversation {
  std::string clientEndpoint;  // address and port of its first packet's sender
  std::vector<PacketInfo> packets;
};

struct TsharkHello {
  std::string version;
  std::vector<std::string> names;
  std::vector<std::string> alpn;
};

// Direction 0 first, then direction 1, 20 packets each, as a flow's SNI step does.
TLS_CH_Parsed ExtractLikeAFlow(const Conversation& c, QuicVersions versions) {
  PacketRefs dir[2];
  for (const PacketInfo& p : c.packets) {
    if (dir[p.Direction].size() < static_cast<std::size_t>(SNI_MAX_PACKETS)) dir[p.Direction].push_back(&p);
  }
  TLS_CH_Parsed r = QUIC_SNI_extractor(dir[0], versions);
  if (!r.Valid) {
    TLS_CH_Parsed second = QUIC_SNI_extractor(dir[1], versions);
    if (second.Valid) return second;
  }
  return r;
}

TEST(QuicCaptures, ServerNamesMatchTshark) {
  const std::string dir = testsupport::SharedCapturesDir();
  if (dir.empty() || !testsupport::FileExists(kTshark)) GTEST_SKIP() << "no captures or no tshark";
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.find("quic") != std::string::npos) files.push_back(n);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  int v1Compared = 0, otherReadCompared = 0, otherVersion = 0;
  for (const std::string& name : files) {
    const std::string path = dir + "/" + name;
    const auto pkts = testsupport::RunProgram({kTshark, "-r", path, "-Y", "udp && !icmp && !icmpv6", "-T", "fields",
                                               "-e", "udp.stream", "-e", "ip.src", "-e", "ipv6.src", "-e",
                                               "udp.srcport", "-e", "udp.payload"});
    if (pkts.status != 0) continue;  // a capture tshark itself cannot read
    std::map<std::string, Conversation> convs;
    for (const std::string& line : testsupport::Lines(pkts.out)) {
      const auto f = SplitTabs(line);
      if (f.size() < 5 || f[0].empty() || f[0].find(',') != std::string::npos) continue;
      Conversation& c = convs[f[0]];
      const std::string endpoint = f[1] + "|" + f[2] + "|" + f[3];
      if (c.packets.empty()) c.clientEndpoint = endpoint;
      PacketInfo p;
      p.Direction = endpoint == c.clientEndpoint ? 0 : 1;
      p.Transport_payload = Payload::Copy(testsupport::FromHex(f[4]));
      c.packets.push_back(std::move(p));
    }

    const auto hellos = testsupport::RunProgram(
        {kTshark, "-r", path, "-Y", "tls.handshake.type == 1 && udp", "-T", "fields", "-e", "udp.stream", "-e",
         "quic.version", "-e", "tls.handshake.extensions_server_name", "-e", "tls.handshake.extensions_alpn_str"});
    std::map<std::string, TsharkHello> byConv;  // first ClientHello of each conversation
    for (const std::string& line : testsupport::Lines(hellos.out)) {
      const auto f = SplitTabs(line);
      if (f.size() < 4 || byConv.count(f[0])) continue;
      byConv[f[0]] = {SplitCommas(f[1]).empty() ? "" : SplitCommas(f[1])[0], SplitCommas(f[2]), SplitCommas(f[3])};
    }

    for (const auto& [conv, hello] : byConv) {
      auto it = convs.find(conv);
      if (it == convs.end()) continue;
      const std::string where = name + " udp.stream " + conv;
      // Whether some long header of the conversation has a version that `versions` reads.
      const auto anyRead = [&](QuicVersions versions) {
        for (const PacketInfo& p : it->second.packets) {
          const auto b = p.Transport_payload.view();
          if (b.size() < 5 || !HasQuicLongHeaderBits(b[0])) continue;
          const std::uint32_t v =
              (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) | b[4];
          if (ReadsQuicVersion(v, versions)) return true;
        }
        return false;
      };
      const std::uint32_t version =
          static_cast<std::uint32_t>(std::stoul(hello.version.empty() ? "0" : hello.version, nullptr, 16));
      const TLS_CH_Parsed all = ExtractLikeAFlow(it->second, QuicVersions::kAll);
      const TLS_CH_Parsed dflt = ExtractLikeAFlow(it->second, QuicVersions::kVersion1);
      if (ReadsQuicVersion(version, QuicVersions::kAll)) {
        ++(version == kQuicVersion1 ? v1Compared : otherReadCompared);
        EXPECT_TRUE(all.Valid) << where << " " << all.FailureDetail;
        if (!all.Valid) continue;
        EXPECT_EQ(all.SNIs, hello.names) << where;
        ASSERT_FALSE(hello.alpn.empty()) << where;
        ASSERT_FALSE(all.ALPN.empty()) << where;
        EXPECT_EQ(all.ALPN[0], hello.alpn[0]) << where;
        if (version == kQuicVersion1) {
          EXPECT_TRUE(dflt.Valid && dflt.SNIs == all.SNIs && dflt.ALPN == all.ALPN) << where;
        } else if (!anyRead(QuicVersions::kVersion1)) {
          EXPECT_EQ(dflt.FailureDetail, ChFailure::kQuicV2) << where;
        }
      } else {
        if (anyRead(QuicVersions::kAll)) continue;
        ++otherVersion;
        EXPECT_EQ(all.FailureDetail, ChFailure::kQuicV2) << where;
        EXPECT_EQ(dflt.FailureDetail, ChFailure::kQuicV2) << where;
      }
    }
  }
  // The folder holds several version 1 conversations, version 2 and draft ones, and some of
  // versions that are never read.
  EXPECT_GE(v1Compared, 5);
  EXPECT_GE(otherReadCompared, 10);
  EXPECT_GE(otherVersion, 1);
  std::printf("compared %d version 1 conversations, %d of version 2 or a draft, %d of other versions\n", v1Compared,
              otherReadCompared, otherVersion);
}

}  // namespace
}  // namespace commons
