// DNS message parsing: names, normalisation, answers and the CNAME remap.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "commons/dns_obs.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"

namespace {

using commons::DNSAnswer;
using commons::normalizeName;
using commons::parseDNSName;
using commons::ParseDNSPayload;
using testsupport::Bytes;
using testsupport::DnsMessage;
using testsupport::DnsName;
using testsupport::FromHex;

// The nanosecond part is non-zero, so a timestamp cut to whole seconds on the way through the
// parser would show up in Rows.
constexpr commons::Instant kTs = 1'700'000'000'123'456'789;

// Only the address text and the canonical name are compared. Rows checks the answer's timestamp on
// its own.
struct Row {
  std::string ip;
  std::string canonical;
  bool operator==(const Row&) const = default;
};

// Lets gtest print the rows in full when an expectation on a vector of them fails.
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << "{" << r.ip << ", " << r.canonical << "}"; }

// Keeps the answers in the order the parser returns them. It checks in passing that each one
// carries kTs unchanged as AnswerTs.
std::vector<Row> Rows(const Bytes& msg) {
  std::vector<Row> out;
  for (const DNSAnswer& a : ParseDNSPayload(msg, kTs)) {
    EXPECT_EQ(a.AnswerTs, kTs);
    out.push_back({a.IP, a.Canonical});
  }
  return out;
}

// Builds a four-byte RDATA for records written raw, as A records or as wrong-length AAAA ones.
Bytes Bytes4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// ---- parseDNSName ----

TEST(DnsNameTest, PlainAndCompressedNames) {
  // 12 filler bytes, "www.example.com" at 12, then "api" + pointer to "example.com" at 33.
  Bytes msg(12, 0);
  // The name starts at offset 12 with the four bytes of the "www" label: a length byte and three
  // letters. So offset 16 is where "Example" begins.
  Bytes www = DnsName("www.Example.com");
  msg.insert(msg.end(), www.begin(), www.end());
  const std::int64_t api = static_cast<std::int64_t>(msg.size());
  // 0xC0 sets the top two bits, which marks a pointer. Its low bits give offset 16, so "api" is
  // followed by "Example.com".
  msg.insert(msg.end(), {3, 'a', 'p', 'i', 0xC0, 16});

  auto n = parseDNSName(msg, 12);
  ASSERT_TRUE(n.Ok);
  EXPECT_EQ(n.Name, "www.Example.com");  // labels are copied raw
  EXPECT_EQ(n.Next, api);

  // Next is api + 6: four bytes for the "api" label and two for the pointer. Where the pointer led
  // does not move it.
  auto c = parseDNSName(msg, api);
  ASSERT_TRUE(c.Ok);
  EXPECT_EQ(c.Name, "api.Example.com");
  EXPECT_EQ(c.Next, api + 6);  // right after the first pointer

  // A single zero byte is the root name. It decodes to empty text and ends one byte later.
  auto root = parseDNSName(Bytes{0}, 0);
  ASSERT_TRUE(root.Ok);
  EXPECT_EQ(root.Name, "");
  EXPECT_EQ(root.Next, 1);
}

TEST(DnsNameTest, StepLimitAndLoops) {
  auto labels = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.insert(b.end(), {1, 'a'});
    b.push_back(0);
    return b;
  };
  // Sixty-three labels leave one step for the terminating zero. Next is 63 * 2 + 1 = 127.
  auto n63 = parseDNSName(labels(63), 0);
  ASSERT_TRUE(n63.Ok);
  EXPECT_EQ(n63.Next, 63 * 2 + 1);  // after the zero byte
  EXPECT_EQ(std::count(n63.Name.begin(), n63.Name.end(), 'a'), 63);

  // Sixty-four labels use up the whole budget before the zero byte. The step limit ends the name,
  // and that still counts as success.
  auto n64 = parseDNSName(labels(64), 0);
  ASSERT_TRUE(n64.Ok);
  EXPECT_EQ(n64.Next, 64 * 2);  // on the zero byte, which was never read
  EXPECT_EQ(std::count(n64.Name.begin(), n64.Name.end(), 'a'), 64);

  // A pointer to itself: 64 pointer steps, no label, success.
  auto self = parseDNSName(Bytes{0, 0, 0xC0, 2}, 2);
  // The pointer at offset 2 points to itself. Following it burns all 64 steps and adds no label,
  // and Next still lands right after the first pointer.
  ASSERT_TRUE(self.Ok);
  EXPECT_EQ(self.Name, "");
  EXPECT_EQ(self.Next, 4);

  // A label followed by a pointer back to it: 32 labels.
  auto loop = parseDNSName(Bytes{2, 'a', 'b', 0xC0, 0}, 0);
  // Each round costs two steps, one label and one pointer back to offset 0. So 64 steps give 32
  // copies of "ab" joined by dots.
  ASSERT_TRUE(loop.Ok);
  std::string want = "ab";
  for (int i = 1; i < 32; ++i) want += ".ab";
  EXPECT_EQ(loop.Name, want);
  EXPECT_EQ(loop.Next, 5);
}

// A pointer taken as the last of the 64 steps is never followed, so a target past the
// message cannot fail the name: the steps run out first.
TEST(DnsNameTest, PointerOnTheLastStepIsNotFollowed) {
  Bytes b;
  for (int i = 0; i < 63; ++i) b.insert(b.end(), {1, 'a'});
  b.insert(b.end(), {0xC0, 0xFF});  // target 255, beyond the 128 bytes
  // Sixty-three labels take 126 bytes and the pointer sits at bytes 126–127. The pointer is the
  // 64th step, so its target 255, past the 128-byte message, is never checked.
  auto r = parseDNSName(b, 0);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(std::count(r.Name.begin(), r.Name.end(), 'a'), 63);
  EXPECT_EQ(r.Next, 128);  // after the pointer
}

// The cursor form moves its cursor past a name it decodes and leaves both the cursor and
// the text alone when the name fails.
TEST(DnsNameTest, CursorMovesOnlyOnSuccess) {
  // "www" ends with its zero at offset 4. "x" and a pointer back to offset 0 fill offsets 5–8. A
  // "y" label with no terminator sits at offsets 9–10.
  const Bytes msg = {3, 'w', 'w', 'w', 0, 1, 'x', 0xC0, 0, 1, 'y'};
  capture::ByteCursor at(msg);
  std::string name = "unchanged";
  ASSERT_TRUE(commons::ReadDNSName(at, &name));
  EXPECT_EQ(name, "www");
  EXPECT_EQ(at.offset(), 5u);
  ASSERT_TRUE(commons::ReadDNSName(at, &name));
  EXPECT_EQ(name, "x.www");
  EXPECT_EQ(at.offset(), 9u);  // after the pointer, not after where it led
  name = "unchanged";
  // The name fails because the message ends right after "y". The cursor stays at 9 and the text
  // keeps its old value.
  EXPECT_FALSE(commons::ReadDNSName(at, &name));  // label "y" has no zero byte after it
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(at.offset(), 9u);
}

// On every failure the result is wholly empty: Ok false, no name and Next 0. A caller never gets
// part of a name.
TEST(DnsNameTest, Failures) {
  struct Case {
    const char* why;
    Bytes bytes;
    std::int64_t off;
  } cases[] = {
      {"offset at the end", {1, 'a', 0}, 3},
      {"offset beyond the end", {0}, 7},
      {"negative offset", {0}, -1},
      {"no zero byte before the end", {1, 'a'}, 0},
      {"label runs past the end", {5, 'a', 'b'}, 0},
      {"pointer cut after its first byte", {1, 'a', 0xC0}, 0},
      {"pointer target beyond the message", {0xC0, 0x40}, 0},
      {"14-bit pointer target beyond the message", {0xFF, 0xFF}, 0},
  };
  for (const Case& c : cases) {
    auto r = parseDNSName(c.bytes, c.off);
    EXPECT_FALSE(r.Ok) << c.why;
    EXPECT_EQ(r.Name, "") << c.why;
    EXPECT_EQ(r.Next, 0) << c.why;
  }
}

// Only a length byte with both top bits set is a pointer. Values 64 to 191 are read as plain label
// lengths.
TEST(DnsNameTest, LengthBytes64To191AreLabels) {
  Bytes b{0x40};
  b.insert(b.end(), 64, 'x');
  b.push_back(0);
  auto r = parseDNSName(b, 0);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Name, std::string(64, 'x'));
  // One length byte, 64 letters and the zero byte give Next 66.
  EXPECT_EQ(r.Next, 66);

  Bytes c{0xBF};  // top bits 10: still a length, 191
  c.insert(c.end(), 191, 'y');
  c.push_back(0);
  auto s = parseDNSName(c, 0);
  ASSERT_TRUE(s.Ok);
  EXPECT_EQ(s.Name.size(), 191u);
}

// ---- normalizeName ----

TEST(DnsNormalizeTest, Cases) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii upper case", "WWW.Example.COM", "www.example.com"},
      {"one trailing dot removed", "example.com.", "example.com"},
      {"second trailing dot stays", "example.com..", "example.com."},
      {"lone dot", ".", ""},
      {"empty", "", ""},
      {"control bytes kept",
       std::string("a\x01"
                   "b\x7f",
                   4),
       std::string("a\x01"
                   "b\x7f",
                   4)},
      {"unicode simple lower case", "\xC3\x84PFEL.DE", "\xC3\xA4pfel.de"},  // Ä -> ä
      {"greek", "\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},                    // ΣΩ -> σω
      {"dotted capital I maps to i", "\xC4\xB0X", "ix"},                    // İ
      {"invalid byte becomes U+FFFD",
       "a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut-short sequence: each byte replaced",
       "\xE2\x82"
       "A",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"overlong form replaced byte by byte", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate replaced byte by byte", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF replaced", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four-byte character kept", "\xF0\x9F\x98\x80.", "\xF0\x9F\x98\x80"},
  };
  // The cases show the rules: one trailing dot is dropped, ASCII and simple Unicode upper case are
  // lowered, and control bytes stay. Each byte of a malformed UTF-8 sequence becomes its own
  // U+FFFD.
  for (const Case& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.why;
}

// ---- ParseDNSPayload ----

TEST(DnsParseTest, WorkedChainExample) {
  // CNAME Q->N1, N1->N2, N2->N3, A N3, A N1, A Q.
  Bytes msg = DnsMessage()
                  .Question("q.test")
                  .CNAME("q.test", "n1.test")
                  .CNAME("n1.test", "n2.test")
                  .CNAME("n2.test", "n3.test")
                  .A("n3.test", "192.0.2.3")
                  .A("n1.test", "192.0.2.1")
                  .A("q.test", "192.0.2.9")
                  .Build();
  // The A records keep their order. With a question present, q's address gets n3, the last name of
  // q's chain. n1's address gets n2, and n3 keeps its own name.
  EXPECT_EQ(Rows(msg),
            (std::vector<Row>{{"192.0.2.3", "n3.test"}, {"192.0.2.1", "n2.test"}, {"192.0.2.9", "n3.test"}}));
}

TEST(DnsParseTest, MessagesGivingNoAnswers) {
  struct Case {
    const char* why;
    Bytes msg;
  } cases[] = {
      {"11-byte payload", Bytes(11, 0)},
      {"ANCOUNT 0 with missing questions", DnsMessage().QdCount(3).Build()},
      {"ANCOUNT 0 with an answer present", DnsMessage().Question("a.test").A("a.test", "192.0.2.1").AnCount(0).Build()},
      {"second question lacks type and class",
       DnsMessage().Question("a.test").QuestionRaw(DnsName("b.test")).A("a.test", "192.0.2.1").AnCount(1).Build()},
      {"question name fails", DnsMessage().QuestionRaw(Bytes{5, 'a'}).AnCount(1).Build()},
      {"ANCOUNT larger than the records present",
       DnsMessage().Question("a.test").A("a.test", "192.0.2.1").AnCount(2).Build()},
      {"RDATA runs 1 byte beyond the payload, after a good record",
       DnsMessage()
           .Question("a.test")
           .A("a.test", "192.0.2.1")
           .Record(DnsName("a.test"), 1, Bytes4(1, 2, 3, 4), 5)
           .Build()},
      {"record lacks its 10 fixed bytes", DnsMessage()
                                              .Question("a.test")
                                              .A("a.test", "192.0.2.1")
                                              .Raw(DnsName("a.test"))
                                              .Raw(Bytes(9, 0))
                                              .AnCount(2)
                                              .Build()},
      {"only CNAME records", DnsMessage().Question("a.test").CNAME("a.test", "b.test").Build()},
      {"only other types",
       DnsMessage().Question("a.test").Record(DnsName("a.test"), 16, Bytes{3, 'a', 'b', 'c'}).Build()},
  };
  // A failure anywhere gives no rows at all, even when a good A record came before it. Messages
  // with only CNAME or other record types give nothing either.
  for (const Case& c : cases) EXPECT_TRUE(ParseDNSPayload(c.msg, kTs).empty()) << c.why;
}

TEST(DnsParseTest, RecordsSkippedWithoutHarm) {
  Bytes msg = DnsMessage()
                  .Question("a.test")
                  .Record(DnsName("a.test"), 1, Bytes(16, 1))         // A with 16 bytes
                  .Record(DnsName("a.test"), 28, Bytes4(1, 1, 1, 1))  // AAAA with 4 bytes
                  .Record(DnsName("a.test"), 15, Bytes{0, 10, 0})     // MX
                  .A("a.test", "192.0.2.1")
                  .AAAA("a.test", "2001:db8::1")
                  .Build();
  // An A record of 16 bytes or an AAAA record of 4 is dropped without failing the message, and so
  // is the MX record. Only the two well-formed addresses remain.
  EXPECT_EQ(Rows(msg), (std::vector<Row>{{"192.0.2.1", "a.test"}, {"2001:db8::1", "a.test"}}));
}

TEST(DnsParseTest, AddressTexts) {
  Bytes msg = DnsMessage()
                  .Question("a.test")
                  .AAAA("a.test", "::ffff:192.0.2.1")
                  .AAAA("a.test", "2001:db8:0:0:1:0:0:1")
                  .AAAA("a.test", "2001:DB8:0:0:0:0:0:0")
                  .AAAA("a.test", "::")
                  .A("a.test", "0.0.0.0")
                  .Build();
  // An IPv4-mapped address prints in dotted form. Of two equal runs of zeros, the first is
  // shortened to "::", and hex digits come out in lower case.
  EXPECT_EQ(Rows(msg), (std::vector<Row>{{"192.0.2.1", "a.test"},
                                         {"2001:db8::1:0:0:1", "a.test"},
                                         {"2001:db8::", "a.test"},
                                         {"::", "a.test"},
                                         {"0.0.0.0", "a.test"}}));
}

TEST(DnsParseTest, OwnerNormalisation) {
  Bytes msg = DnsMessage()
                  .Question("WWW.Example.COM")
                  .A("www.example.com", "192.0.2.1")
                  .A("WWW.EXAMPLE.com", "192.0.2.2")
                  .Record(Bytes{4, 'h', 'o', 's', 't', 5, 'l', 'a', 's', 't', '.', 0}, 1, Bytes4(192, 0, 2, 3))
                  .Build();
  // Owners are lowered whatever their case. The raw owner's last label holds a literal dot, which
  // becomes a trailing dot in the text, and normalisation then removes it.
  EXPECT_EQ(Rows(msg),
            (std::vector<Row>{
                {"192.0.2.1", "www.example.com"}, {"192.0.2.2", "www.example.com"}, {"192.0.2.3", "host.last"}}));
}

TEST(DnsParseTest, ChainWalkCases) {
  struct Case {
    const char* why;
    Bytes msg;
    std::vector<Row> want;
  };
  // Chain q -> c1 -> ... -> c9.
  DnsMessage nine;
  nine.Question("q");
  // At i = 0 the owner is q. After that, each c_i points to c_(i+1), which gives nine CNAMEs
  // ending at c9.
  for (int i = 0; i < 9; ++i) nine.CNAME(i == 0 ? "q" : "c" + std::to_string(i), "c" + std::to_string(i + 1));
  nine.A("q", "192.0.2.1").A("c9", "192.0.2.9");

  // The question's name begins at offset 12; its label "test" at 14.
  Bytes ptrToQ{0xC0, 12};
  // The last three cases show that a broken CNAME drops only its own edge. A zero RDLENGTH reads
  // the next record's owner as its target. At the end of the message, or with a label running past
  // the end, it adds nothing, while the A records still count.
  const Case cases[] = {
      {"no question: owners kept",
       DnsMessage().CNAME("q.test", "n.test").A("q.test", "192.0.2.1").Build(),
       {{"192.0.2.1", "q.test"}}},
      {"usual response: addresses belong to the chain's end",
       DnsMessage().Question("q.test").CNAME("q.test", "n.test").A("n.test", "192.0.2.1").Build(),
       {{"192.0.2.1", "n.test"}}},
      {"only the first CNAME from a name is followed",
       DnsMessage().Question("q").CNAME("q", "x").CNAME("q", "y").A("q", "192.0.2.1").A("y", "192.0.2.2").Build(),
       {{"192.0.2.1", "x"}, {"192.0.2.2", "y"}}},
      {"CNAME to the root name ends the walk",
       DnsMessage().Question("q").CNAME("q", "").A("q", "192.0.2.1").Build(),
       {{"192.0.2.1", "q"}}},
      {"chain of 9 stops at the 8th target", nine.Build(), {{"192.0.2.1", "c8"}, {"192.0.2.9", "c9"}}},
      {"CNAME loop",
       DnsMessage()
           .Question("a1")
           .CNAME("a1", "a2")
           .CNAME("a2", "a1")
           .A("a1", "192.0.2.1")
           .A("a2", "192.0.2.2")
           .Build(),
       {{"192.0.2.1", "a1"}, {"192.0.2.2", "a1"}}},
      {"case differences do not break the chain",
       DnsMessage().Question("Q.Test").CNAME("q.TEST", "N.test.").A("Q.test", "192.0.2.1").Build(),
       {{"192.0.2.1", "n.test"}}},
      {"compressed owner and target pointing into the question",
       DnsMessage()
           .Question("q.test")
           .Record(ptrToQ, 5, Bytes{1, 'n', 0xC0, 14})  // q.test -> n + "test" of the question
           .A("n.test", "192.0.2.1")
           .Record(ptrToQ, 1, Bytes4(192, 0, 2, 2))
           .Build(),
       {{"192.0.2.1", "n.test"}, {"192.0.2.2", "n.test"}}},
      {"CNAME with RDLENGTH 0 takes the next owner as target",
       DnsMessage().Question("q").Record(DnsName("q"), 5, {}).A("n", "192.0.2.1").A("q", "192.0.2.2").Build(),
       {{"192.0.2.1", "n"}, {"192.0.2.2", "n"}}},
      {"CNAME with RDLENGTH 0 as the last record adds no edge",
       DnsMessage().Question("q").A("q", "192.0.2.2").Record(DnsName("q"), 5, {}).Build(),
       {{"192.0.2.2", "q"}}},
      {"CNAME target running past the payload adds no edge, A records still count",
       DnsMessage().Question("q").A("q", "192.0.2.2").Record(DnsName("q"), 5, Bytes{9, 'n'}).Build(),
       {{"192.0.2.2", "q"}}},
  };
  // Each case parses a fresh message. Its expected rows hold both the order and the remapped
  // names.
  for (const Case& c : cases) EXPECT_EQ(Rows(c.msg), c.want) << c.why;
}

// Real responses recorded in captures of the shared collection.
TEST(DnsParseTest, RealResponses) {
  // netflix.pcap frame 6: AAAA ios.nccp.netflix.com, two CNAME hops, 8 AAAA records.
  const Bytes netflix = testsupport::FixtureHex("dns/netflix_aaaa_response.hex");
  // All eight AAAA records carry the name reached after the two CNAME hops, and they stay in
  // record order.
  const std::string end = "ios.nccp.us-west-2.prodaa.netflix.com";
  EXPECT_EQ(Rows(netflix), (std::vector<Row>{{"2620:108:700f::3429:fe2a", end},
                                             {"2620:108:700f::342a:d0db", end},
                                             {"2620:108:700f::342b:140b", end},
                                             {"2620:108:700f::342b:6f3c", end},
                                             {"2620:108:700f::3429:c30f", end},
                                             {"2620:108:700f::342b:5b3a", end},
                                             {"2620:108:700f::342a:a9ec", end},
                                             {"2620:108:700f::342a:cc57", end}}));

  // teams.pcap frame 720: one CNAME hop to an AAAA record.
  const Bytes teams = FromHex(
      "f401818000010002000000000f74726f75746572322d617373652d610774726f75746572057465616d73096d6963726f736f66"
      "7403636f6d00001c0001c00c0005000100000d8b001e0f74726f75746572322d617373652d6108636c6f7564617070036e6574"
      "00c049001c00010000000500102a010111f1007000000000006fdd54a1");
  // Here a single hop leads to one AAAA record, and its address prints with the zero run
  // shortened.
  EXPECT_EQ(Rows(teams), (std::vector<Row>{{"2a01:111:f100:7000::6fdd:54a1", "trouter2-asse-a.cloudapp.net"}}));

  // tls_heur__vmess-tcp.pcapng frame 11: CNAME with a compressed target, 4 AAAA, and an
  // OPT record in the additional section, which is never read.
  const Bytes youtube = FromHex(
      "d126818000010005000000010377777707796f757475626503636f6d00001c0001c00c000500010000000e00160a796f757475"
      "62652d7569016c06676f6f676c65c018c02d001c00010000000e00102a0014504006080d000000000000200ec02d001c000100"
      "00000e00102a0014504006080e000000000000200ec02d001c00010000000e00102a0014504006080c000000000000200ec02d"
      "001c00010000000e00102a00145040060806000000000000200e000029ffd6000000000000");
  const std::string yt = "youtube-ui.l.google.com";
  // The CNAME target is compressed, and each AAAA owner is a pointer to that target. The record in
  // the additional section adds no row.
  EXPECT_EQ(Rows(youtube), (std::vector<Row>{{"2a00:1450:4006:80d::200e", yt},
                                             {"2a00:1450:4006:80e::200e", yt},
                                             {"2a00:1450:4006:80c::200e", yt},
                                             {"2a00:1450:4006:806::200e", yt}}));
  // Cut short inside the question or answer section, the same message gives nothing.
  for (std::size_t cut : {youtube.size() - 12, std::size_t{40}, std::size_t{12}}) {
    // A 12-byte prefix is only the fixed header. The 40-byte prefix and the one short by 12 bytes
    // end inside the sections that are counted.
    Bytes part(youtube.begin(), youtube.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(ParseDNSPayload(part, kTs).empty()) << cut;
  }
}

}  // namespace
