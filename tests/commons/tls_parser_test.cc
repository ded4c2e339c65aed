/*
 * Checks tls_ch_parser on ClientHello handshake messages that tlstest::ClientHello builds field by
 * field. Each table case edits a default builder, whose message is valid and carries SNI
 * "example.com" and ALPN h2 and http/1.1, and then checks validity, names and ALPN. Across all of
 * them, FailureDetail stays kNone. Further tests cut a valid message at every length, check that
 * the names stay usable after the input bytes are overwritten, and probe the version,
 * ClientHello-start and allPresent helpers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commons/tls_parser.h"
#include "commons/tcp_reassembly.h"
#include "support/case_name.h"
#include "support/tls_builder.h"

namespace commons {
namespace {

using tlstest::AlpnData;
using tlstest::AlpnExt;
using tlstest::Bytes;
using tlstest::ClientHello;
using tlstest::Ext;
using tlstest::SniData;
using tlstest::SniExt;

using Strings = std::vector<std::string>;

// One parser scenario: an edit of the default builder and the expected outcome. snis and alpn are
// in message order.
struct ParseCase {
  const char* intent;
  std::function<void(ClientHello&)> edit;
  bool valid;
  Strings snis;
  Strings alpn;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};
// A failing case is shown by its description.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.intent; }

TEST_P(ParseTable, Parses) {
  const ParseCase& c = GetParam();
  ClientHello ch;
  c.edit(ch);
  const Bytes msg = ch.Build();
  TLS_CH_Parsed r = tls_ch_parser(msg);
  EXPECT_EQ(r.Valid, c.valid);
  EXPECT_EQ(r.SNIs, c.snis);
  EXPECT_EQ(r.ALPN, c.alpn);
  // Whether accepted or rejected, the parser alone never sets a failure detail in these cases.
  EXPECT_EQ(r.FailureDetail, ChFailure::kNone);
}

// The default builder's ALPN list, expected wherever an edit leaves the ALPN extension untouched.
const Strings kAlpn = {"h2", "http/1.1"};

INSTANTIATE_TEST_SUITE_P(
    ClientHelloCases, ParseTable,
    ::testing::Values(
        ParseCase{"well-formed default", [](ClientHello&) {}, true, {"example.com"}, kAlpn},
        ParseCase{
            "extensions length 0: accepted, no names", [](ClientHello& c) { c.extensions.clear(); }, true, {}, {}},
        ParseCase{"ends right after compression methods: rejected",
                  [](ClientHello& c) { c.omitExtensions = true; },
                  false,
                  {},
                  {}},
        ParseCase{"handshake type ServerHello: rejected", [](ClientHello& c) { c.handshakeType = 2; }, false, {}, {}},
        ParseCase{"declared length one past the bytes: rejected",
                  [](ClientHello& c) {
                    // A copy of the builder is built to measure the message. Subtracting the
                    // 4-byte handshake header gives the body length, and adding 1 claims one byte
                    // more than exists.
                    c.declaredLength = static_cast<std::uint32_t>(ClientHello(c).Build().size() - 4 + 1);
                  },
                  false,
                  {},
                  {}},
        ParseCase{"declared length 0 with a full body: parsed in full",
                  [](ClientHello& c) { c.declaredLength = 0; },
                  true,
                  {"example.com"},
                  kAlpn},
        ParseCase{"two host_names with a type-1 entry between them",
                  [](ClientHello& c) {
                    // Entries whose name type is not 0 are skipped, while host_name entries on
                    // either side are both kept.
                    c.extensions = {Ext(0, SniData({{0, "a.test"}, {1, "other"}, {0, "b.test"}}))};
                  },
                  true,
                  {"a.test", "b.test"},
                  {}},
        ParseCase{"host_name of length 0 gives one empty name",
                  [](ClientHello& c) {
                    c.extensions = {Ext(0, SniData({{0, ""}}))};
                  },
                  true,
                  {""},
                  {}},
        ParseCase{"server_name extension without data rejects the message",
                  [](ClientHello& c) {
                    // An empty server_name extension rejects the whole message, even though the
                    // ALPN extension before it was well formed.
                    c.extensions = {AlpnExt({"h2"}), Ext(0, {})};
                  },
                  false,
                  {},
                  {}},
        ParseCase{"server_name list end beyond the extension: rejected",
                  [](ClientHello& c) {
                    // The list length is overridden so that it claims more bytes than the
                    // extension holds.
                    c.extensions = {Ext(0, SniData({{0, "a.test"}}, 50))};
                  },
                  false,
                  {},
                  {}},
        ParseCase{"server_name entry end beyond the list: rejected",
                  [](ClientHello& c) {
                    Bytes d = SniData({{0, "a.test"}});
                    d[4] = 7;  // name length 7, list holds 6
                    c.extensions = {Ext(0, d)};
                  },
                  false,
                  {},
                  {}},
        ParseCase{"1 or 2 stray bytes after the server_name entries are ignored",
                  [](ClientHello& c) {
                    Bytes d = SniData({{0, "a.test"}});
                    d.insert(d.end(), {0, 0});
                    // Raises the list length by 2 so that the two added zero bytes lie inside the
                    // list, after the last entry.
                    d[1] += 2;
                    c.extensions = {Ext(0, d)};
                  },
                  true,
                  {"a.test"},
                  {}},
        ParseCase{"bytes between the server_name list and the extension end are ignored",
                  [](ClientHello& c) {
                    Bytes d = SniData({{0, "a.test"}});
                    // The list length stays unchanged, so these five bytes lie after the list but
                    // still inside the extension.
                    d.insert(d.end(), {9, 9, 9, 9, 9});
                    c.extensions = {Ext(0, d)};
                  },
                  true,
                  {"a.test"},
                  {}},
        ParseCase{"two server_name extensions add names in message order",
                  [](ClientHello& c) {
                    c.extensions = {SniExt({"one.test"}), SniExt({"two.test", "three.test"})};
                  },
                  true,
                  {"one.test", "two.test", "three.test"},
                  {}},
        ParseCase{"ALPN second entry overrunning the list keeps the first name",
                  [](ClientHello& c) {
                    Bytes d = AlpnData({"h2", "x"});
                    d[5] = 9;  // second length byte claims 9 bytes
                    c.extensions = {Ext(16, d)};
                  },
                  true,
                  {},
                  {"h2"}},
        ParseCase{"ALPN list overrunning the extension adds nothing; a later ALPN still counts",
                  [](ClientHello& c) {
                    // The first ALPN list claims 40 bytes that are not there. It is dropped, yet
                    // the message stays valid and the later extension supplies "good".
                    c.extensions = {Ext(16, AlpnData({"bad"}, 40)), AlpnExt({"good"})};
                  },
                  true,
                  {},
                  {"good"}},
        ParseCase{"ALPN extension with one data byte adds nothing",
                  [](ClientHello& c) {
                    // One data byte is too short for a list length, so ALPN stays empty and the
                    // following server_name is still read.
                    c.extensions = {Ext(16, {0x00}), SniExt({"s.test"})};
                  },
                  true,
                  {"s.test"},
                  {}},
        ParseCase{"ALPN empty protocol name gives an empty text",
                  [](ClientHello& c) {
                    c.extensions = {AlpnExt({"", "h3"})};
                  },
                  true,
                  {},
                  {"", "h3"}},
        ParseCase{"1, 2 or 3 stray bytes at the end of the extensions block are ignored",
                  [](ClientHello& c) {
                    // Three bytes too few for an extension header sit at the end of the block and
                    // are skipped without rejecting the message.
                    c.extensionsTail = {0x00, 0x00, 0x00};
                  },
                  true,
                  {"example.com"},
                  kAlpn},
        ParseCase{"extension header whose data overruns the block: rejected",
                  [](ClientHello& c) {
                    // The header claims 3 data bytes, but only 2 follow before the block ends.
                    c.extensions.push_back(Ext(0x1234, {1, 2}, 3));
                  },
                  false,
                  {},
                  {}},
        ParseCase{"overrunning extension after a collected server_name still rejects",
                  [](ClientHello& c) {
                    // The server_name was already collected when the overrunning extension is
                    // found, yet the whole message is rejected and no name is returned.
                    c.extensions = {SniExt({"a.test"}), Ext(5, {}, 1)};
                  },
                  false,
                  {},
                  {}},
        ParseCase{"extensions length beyond the bytes: rejected",
                  [](ClientHello& c) { c.extensionsLen = 500; },
                  false,
                  {},
                  {}},
        ParseCase{"cipher suites length beyond the bytes: rejected",
                  [](ClientHello& c) { c.cipherSuitesLen = 2000; },
                  false,
                  {},
                  {}},
        ParseCase{"session ID length beyond the bytes: rejected",
                  [](ClientHello& c) {
                    c.sessionIdLen = 255;
                    // With the declared length at 0 the whole body is parsed, so only the session
                    // ID bound can refuse this message.
                    c.declaredLength = 0;
                  },
                  false,
                  {},
                  {}},
        ParseCase{"any legacy_version, 255-byte session ID, zero compression methods, odd suites",
                  [](ClientHello& c) {
                    // legacy_version is not checked, a session ID may use its full 255 bytes,
                    // compression methods may be empty, and a cipher list of odd length is still
                    // accepted.
                    c.legacyVersion = 0xBEEF;
                    c.sessionId = Bytes(255, 7);
                    c.compression = {};
                    c.cipherSuites = {0x13};
                  },
                  true,
                  {"example.com"},
                  kAlpn},
        ParseCase{"unknown extensions are skipped unread",
                  [](ClientHello& c) {
                    // Types 0xFF01 and 43 are skipped by their length without reading their data,
                    // so names and ALPN come out as in the default.
                    c.extensions.insert(c.extensions.begin(), Ext(0xFF01, {0xDE, 0xAD}));
                    c.extensions.push_back(Ext(43, {0x02, 0x03, 0x04}));
                  },
                  true,
                  {"example.com"},
                  kAlpn},
        ParseCase{"bytes after the message are ignored",
                  [](ClientHello& c) {
                    // Bytes that look like the start of another record after the message are not
                    // read.
                    c.trailing = {0x16, 0x03, 0x01, 0xFF, 0xFF};
                  },
                  true,
                  {"example.com"},
                  kAlpn},
        ParseCase{"names are raw bytes: case, trailing dot and controls kept",
                  [](ClientHello& c) { c.extensions = {SniExt({std::string("Ex\x01.Test.", 9)})}; },
                  true,
                  {std::string("Ex\x01.Test.", 9)},
                  {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return testsupport::CaseName(info.param.intent); });

// Every proper prefix of a well-formed ClientHello up to the extensions length is
// rejected; cuts inside the extensions block are rejected too, since the block length
// then overruns the bytes.
TEST(TlsChParser, EveryTruncationIsRejected) {
  const Bytes full = ClientHello().Build();
  ASSERT_TRUE(tls_ch_parser(full).Valid);
  // n starts at 0, so the empty input is included, and stops before the full length.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + n);
    // Keep the declared length honest so that only the field bounds can refuse.
    if (n >= 4) {
      cut[1] = cut[2] = cut[3] = 0;
    }
    EXPECT_FALSE(tls_ch_parser(cut).Valid) << "prefix of " << n << " bytes";
  }
}

TEST(TlsChParser, NamesOutliveTheInput) {
  // r is declared outside the block so that it is used after msg has been overwritten and
  // destroyed.
  TLS_CH_Parsed r;
  {
    Bytes msg = ClientHello().Build();
    r = tls_ch_parser(msg);
    // The bytes are zeroed before msg goes away, so a name that still pointed into the input would
    // read as zeros rather than "example.com".
    std::fill(msg.begin(), msg.end(), 0);
  }
  ASSERT_TRUE(r.Valid);
  EXPECT_EQ(r.SNIs, Strings{"example.com"});
}

TEST(TlsPredicates, VersionsAndClientHelloStart) {
  // Only record versions 0x0301 to 0x0304 count as TLS; SSL 3.0, zero and anything higher are
  // refused.
  EXPECT_FALSE(isTLSVersion(0x0300));
  EXPECT_TRUE(isTLSVersion(0x0301));
  EXPECT_TRUE(isTLSVersion(0x0304));
  EXPECT_FALSE(isTLSVersion(0x0305));
  EXPECT_FALSE(isTLSVersion(0x0000));

  // The check needs six bytes: type 0x16, a TLS version and handshake type 1. A record length of 0
  // still passes, so the length is not checked here.
  EXPECT_TRUE(IsTLSClientHelloStart(Bytes{0x16, 0x03, 0x01, 0x00, 0x00, 0x01}));
  EXPECT_FALSE(IsTLSClientHelloStart(Bytes{0x16, 0x03, 0x00, 0x00, 0x05, 0x01}));
  EXPECT_FALSE(IsTLSClientHelloStart(Bytes{0x16, 0x03, 0x01, 0x00, 0x05}));
  EXPECT_FALSE(IsTLSClientHelloStart(Bytes{0x16, 0x03, 0x03, 0x00, 0x05, 0x02}));
  EXPECT_FALSE(IsTLSClientHelloStart(Bytes{0x17, 0x03, 0x03, 0x00, 0x05, 0x01}));
  EXPECT_FALSE(IsTLSClientHelloStart(Bytes{}));

  // allPresent holds for an empty span and fails as soon as any byte is 0.
  EXPECT_TRUE(allPresent(std::span<const std::uint8_t>{}));
  EXPECT_TRUE(allPresent(Bytes{1, 1, 1}));
  EXPECT_FALSE(allPresent(Bytes{1, 0, 1}));
}

}  // namespace
}  // namespace commons
