// JA3 and JA4 of ClientHellos built field by field, of real clients' ClientHellos (JA3 as
// tshark computes it), and as the TCP and QUIC extractors hand them out.
#include "commons/tls_fingerprints.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>

#include "commons/quic_sni_extractor.h"
#include "commons/tls_parser.h"
#include "quic_fixture.h"
#include "support/fixtures.h"
#include "support/tls_builder.h"

namespace commons {
namespace {

using testsupport::Bytes;
using tlstest::AlpnData;
using tlstest::AlpnExt;
using tlstest::ClientHello;
using tlstest::Ext;
using tlstest::ListData16;
using tlstest::SniExt;
using tlstest::Values16;

// Hex digest of a text, computed here with OpenSSL's one-shot call.
std::string DigestHex(const EVP_MD* md, const std::string& text, std::size_t digits) {
  // EVP_MAX_MD_SIZE is large enough for any digest OpenSSL's EVP interface returns.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and writes the digest length into len.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), out, &len, md, nullptr), 1);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Each byte becomes two lowercase hex digits, high nibble first, for example 0xa5 gives "a5".
  for (unsigned int i = 0; i < len; ++i) s += {hex[out[i] >> 4], hex[out[i] & 0xf]};
  // An MD5 digest is 16 bytes, that is 32 digits, so JA3 keeps the whole digest. JA4 asks for 12
  // and keeps only the first 12 digits of SHA-256.
  return s.substr(0, digits);
}
std::string Ja3Of(const std::string& text) { return DigestHex(EVP_md5(), text, 32); }
// A JA4 from its first part and its two texts before hashing ("" for an empty list).
std::string Ja4Of(const std::string& a, const std::string& ciphers, const std::string& extensions) {
  const auto part = [](const std::string& t) {
    // An empty text becomes twelve '0' characters instead of a hash of the empty string.
    return t.empty() ? std::string(12, '0') : DigestHex(EVP_sha256(), t, 12);
  };
  return a + "_" + part(ciphers) + "_" + part(extensions);
}

// If no fingerprint is produced, the failed expectation is recorded and a default-constructed
// value is returned, so the later comparisons still run and fail.
TlsFingerprints Fingerprint(const Bytes& message, TlsTransport transport = TlsTransport::kTcp) {
  const std::optional<TlsFingerprints> f = ComputeTlsFingerprints(message, transport);
  EXPECT_TRUE(f.has_value());
  return f.value_or(TlsFingerprints{});
}

// The ClientHello of JA4's published example: 15 cipher suites, 16 extensions.
ClientHello Ja4Example(const Bytes& signatureAlgorithms) {
  ClientHello ch;
  ch.cipherSuites = Values16({0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                              0x009c, 0x009d, 0x002f, 0x0035});
  // There are 16 extensions, server_name and ALPN among them, so the JA4 prefix counts 16 while
  // its extension hash covers only the other 14.
  ch.extensions = {Ext(0x001b, {2, 0, 2}),
                   SniExt({"example.com"}),
                   Ext(0x0033, {0, 0}),
                   AlpnExt({"h2", "http/1.1"}),
                   Ext(0x4469, {}),
                   Ext(0x0017, {}),
                   Ext(0x002d, {1, 1}),
                   Ext(0x000d, signatureAlgorithms),
                   Ext(0x0005, {1, 0, 0, 0, 0}),
                   Ext(0x0023, {}),
                   Ext(0x0012, {}),
                   Ext(0x002b, ListData16({0x0304}, 1)),
                   Ext(0xff01, {0}),
                   Ext(0x000b, {1, 0}),
                   Ext(0x000a, ListData16({0x001d})),
                   Ext(0x0015, Bytes(8, 0))};
  return ch;
}

TEST(TlsFingerprints, PublishedExamples) {
  const TlsFingerprints f = Fingerprint(tlstest::Ja3Example().Build());
  EXPECT_EQ(f.JA3(), "579ccef312d18482fc42e2b822ca2430");
  EXPECT_EQ(f.JA4(), "t13d1715h2_5b57614c22b0_3d5424432f57");

  // The signature algorithms are listed in the order they appear on the wire; JA4 appends them
  // after the "_" without sorting.
  const Bytes sigAlgs = ListData16({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601});
  EXPECT_EQ(Fingerprint(Ja4Example(sigAlgs).Build()).JA4(), "t13d1516h2_8daaf6152771_e5627efa2ab1");
  // An empty signature_algorithms list still counts as an extension, but adds no "_" part.
  EXPECT_EQ(Fingerprint(Ja4Example(ListData16({})).Build()).JA4(), "t13d1516h2_8daaf6152771_6d807ffa2a79");
}

// One JA4 rule per case, each an edit of a small ClientHello: ciphers 1301, c02f; server_name,
// ALPN h2, supported_groups, signature_algorithms and supported_versions (1.3, 1.2).
struct Ja4Case {
  const char* what;
  std::function<void(ClientHello&)> edit;
  // The readable JA4 prefix. Going by this table, it holds the transport letter, two version
  // characters, 'd' or 'i' for server_name present or absent, the counts of cipher suites and
  // extensions capped at 99, and two characters of the first ALPN protocol.
  std::string a;  // the first part
  // JA4 sorts the cipher suites, so Small's order c02f, 1301 comes out as "1301,c02f".
  std::string ciphers = "1301,c02f";
  // The sorted extension types without server_name and ALPN, then "_" and the signature algorithms
  // in wire order.
  std::string extensions = "000a,000d,002b_0403";
  TlsTransport transport = TlsTransport::kTcp;
};

// The cipher suites are given out of order so that the sort in JA4 is visible. Extension positions
// 0 to 4 are server_name, ALPN, supported_groups, signature_algorithms and supported_versions, and
// the helpers below rely on these indices.
ClientHello Small() {
  ClientHello ch;
  ch.cipherSuites = Values16({0xc02f, 0x1301});
  ch.extensions = {SniExt({"example.com"}), AlpnExt({"h2"}), Ext(0x000a, ListData16({0x001d})),
                   Ext(0x000d, ListData16({0x0403})), Ext(0x002b, ListData16({0x0304, 0x0303}, 1))};
  return ch;
}
// Replaces the extension at index 1, the ALPN slot, with type 16 and the given raw data.
void SetAlpn(ClientHello& ch, const Bytes& data) { ch.extensions[1] = Ext(16, data); }
void SetAlpnName(ClientHello& ch, const Bytes& name) {
  // Builds a one-entry ALPN list: a two-byte list length of name size plus one, then a one-byte
  // name length, then the name. For {0xab} this gives {0, 2, 1, 0xab}.
  Bytes list{0, static_cast<std::uint8_t>(name.size() + 1), static_cast<std::uint8_t>(name.size())};
  list.insert(list.end(), name.begin(), name.end());
  SetAlpn(ch, list);
}
void SetVersions(ClientHello& ch, std::uint16_t legacy, const std::vector<std::uint16_t>& supported) {
  ch.legacyVersion = legacy;
  ch.extensions[4] = Ext(0x002b, ListData16(supported, 1));
}
// Erasing shifts later extensions down, so the index refers to Small's layout only if nothing was
// removed before.
void DropExtension(ClientHello& ch, std::size_t i) { ch.extensions.erase(ch.extensions.begin() + i); }

TEST(TlsFingerprints, Ja4Rules) {
  std::vector<std::uint16_t> many;
  std::string manyText;
  // Builds 150 cipher values 0x0001 to 0x0096 and their expected text "0001,0002,...,0096". The
  // prefix shows 99 because the count is capped.
  for (std::uint16_t v = 1; v <= 150; ++v) {
    many.push_back(v);
    char hex[6];
    // hex holds 6 chars: an optional comma, four digits and the terminator.
    std::snprintf(hex, sizeof hex, "%s%04x", v == 1 ? "" : ",", v);
    manyText += hex;
  }
  // Each case is applied to a fresh Small(). Cases that give only a prefix keep the default
  // ciphers and extensions texts.
  const std::vector<Ja4Case> cases = {
      {"the plain ClientHello", [](ClientHello&) {}, "t13d0205h2"},
      {"inside a QUIC Initial", [](ClientHello&) {}, "q13d0205h2", "1301,c02f", "000a,000d,002b_0403",
       TlsTransport::kQuic},
      {"GREASE in every list, a GREASE version above 1.3 included",
       [](ClientHello& ch) {
         // GREASE values are dropped from ciphers, extensions, groups, signature algorithms and
         // versions, so the fingerprint equals the plain one. The 0x4a4a version does not count as
         // the highest.
         ch.cipherSuites = Values16({0x0a0a, 0xc02f, 0x1301, 0xfafa});
         ch.extensions = {Ext(0x1a1a, {}),
                          SniExt({"example.com"}),
                          AlpnExt({"h2"}),
                          Ext(0x000a, ListData16({0x2a2a, 0x001d})),
                          Ext(0x000d, ListData16({0x3a3a, 0x0403, 0xdada})),
                          Ext(0x002b, ListData16({0x4a4a, 0x0304, 0x0303}, 1)),
                          Ext(0xeaea, {0})};
       },
       "t13d0205h2"},
      {"no server_name", [](ClientHello& ch) { DropExtension(ch, 0); }, "t13i0204h2"},
      {"no ALPN extension", [](ClientHello& ch) { DropExtension(ch, 1); }, "t13d020400"},
      {"an empty ALPN list", [](ClientHello& ch) { SetAlpn(ch, AlpnData({})); }, "t13d020500"},
      {"an empty first protocol",
       [](ClientHello& ch) {
         // An empty first protocol gives "00", the same as no ALPN at all; the later "h2" is not
         // used.
         SetAlpn(ch, AlpnData({"", "h2"}));
       },
       "t13d020500"},
      {"a one-character protocol", [](ClientHello& ch) { SetAlpn(ch, AlpnData({"x"})); }, "t13d0205xx"},
      {"the first protocol of the first ALPN extension",
       [](ClientHello& ch) { ch.extensions.push_back(AlpnExt({"spdy/3"})); }, "t13d0206h2"},
      {"a malformed ALPN list before a later ALPN extension",
       [](ClientHello& ch) {
         // The first ALPN list is malformed, so its protocol is not used. The later extension's
         // "http/1.1" gives 'h' and '1', and the count rises to 6.
         SetAlpn(ch, AlpnData({"h2"}, 9));
         ch.extensions.push_back(AlpnExt({"http/1.1"}));
       },
       "t13d0206h1"},
      {"ALPN 0xab", [](ClientHello& ch) { SetAlpnName(ch, {0xab}); }, "t13d0205ab"},
      {"ALPN 0x20 0x61",
       [](ClientHello& ch) {
         // When the first or last byte is not alphanumeric, the first hex digit of the first byte
         // and the last hex digit of the last byte are used: 0x20 and 0x61 give "21".
         SetAlpnName(ch, {0x20, 0x61});
       },
       "t13d020521"},
      {"ALPN 0x30 0xab",
       [](ClientHello& ch) {
         // 0x30 is '0' but 0xab is not alphanumeric, so the hex rule applies: first digit of "30"
         // and last digit of "ab" give "3b".
         SetAlpnName(ch, {0x30, 0xab});
       },
       "t13d02053b"},
      {"ALPN 0x30 0x31 0xab 0xcd",
       [](ClientHello& ch) {
         // Only the first and last bytes matter: 0x30 and 0xcd give "3d"; the middle bytes 0x31
         // and 0xab are ignored.
         SetAlpnName(ch, {0x30, 0x31, 0xab, 0xcd});
       },
       "t13d02053d"},
      {"no signature_algorithms", [](ClientHello& ch) { DropExtension(ch, 3); }, "t13d0204h2", "1301,c02f",
       "000a,002b"},
      {"signature_algorithms of GREASE only",
       [](ClientHello& ch) { ch.extensions[3] = Ext(0x000d, ListData16({0x0a0a})); }, "t13d0205h2", "1301,c02f",
       "000a,000d,002b"},
      {"no cipher suite", [](ClientHello& ch) { ch.cipherSuites.clear(); }, "t13d0005h2", ""},
      {"SCSV values count",
       [](ClientHello& ch) {
         // SCSV values are ordinary cipher suites here: they are counted (04) and sorted into the
         // text.
         tlstest::Append(ch.cipherSuites, Values16({0x5600, 0x00ff}));
       },
       "t13d0405h2", "00ff,1301,5600,c02f"},
      {"150 cipher suites", [&many](ClientHello& ch) { ch.cipherSuites = Values16(many); }, "t13d9905h2", manyText},
      {"150 extensions",
       [](ClientHello& ch) {
         // Adds 145 empty extensions of types 0x0100 to 0x0190 to Small's five, 150 in all, which
         // shows as 99.
         for (std::uint16_t t = 0x0100; t < 0x0100 + 145; ++t) ch.extensions.push_back(Ext(t, {}));
       },
       "t13d0299h2", "1301,c02f",
       [] {
         std::string s = "000a,000d,002b";
         char hex[6];
         for (int t = 0x0100; t < 0x0100 + 145; ++t) {
           std::snprintf(hex, sizeof hex, ",%04x", t);
           s += hex;
         }
         // Sorting keeps the three low types first, the added types follow in order, and the
         // signature algorithm closes the text.
         return s + "_0403";
       }()},
      {"only server_name and ALPN left", [](ClientHello& ch) { ch.extensions.resize(2); }, "t12d0202h2", "1301,c02f",
       ""},
      {"supported_versions absent: the legacy version",
       [](ClientHello& ch) {
         // Without supported_versions the version comes from legacyVersion: 0x0302 gives "11".
         DropExtension(ch, 4);
         ch.legacyVersion = 0x0302;
       },
       "t11d0204h2", "1301,c02f", "000a,000d_0403"},
      {"the highest supported version, not the first",
       [](ClientHello& ch) {
         // The highest listed version is used, not the first: 0x0304 among 0x0302, 0x0304 and
         // 0x0303 gives "13".
         SetVersions(ch, 0x0301, {0x0302, 0x0304, 0x0303});
       },
       "t13d0205h2"},
      {"supported_versions without a usable value", [](ClientHello& ch) { SetVersions(ch, 0x0303, {0x0a0a}); },
       "t12d0205h2"},
      {"SSL 3.0", [](ClientHello& ch) { SetVersions(ch, 0x0300, {}); }, "ts3d0205h2"},
      {"SSL 2.0", [](ClientHello& ch) { SetVersions(ch, 0x0002, {}); }, "ts2d0205h2"},
      {"DTLS 1.2 offered", [](ClientHello& ch) { SetVersions(ch, 0x0303, {0xfefd}); }, "td2d0205h2"},
      {"a draft version above 1.3",
       [](ClientHello& ch) {
         // A value above 0x0304 that JA4 does not name makes the version "00", even though 0x0304
         // is also listed.
         SetVersions(ch, 0x0303, {0x0304, 0x7f17});
       },
       "t00d0205h2"},
  };
  for (const Ja4Case& c : cases) {
    ClientHello ch = Small();
    c.edit(ch);
    EXPECT_EQ(Fingerprint(ch.Build(), c.transport).JA4(), Ja4Of(c.a, c.ciphers, c.extensions)) << c.what;
  }
}

// JA3's text: GREASE left out of every list, every extension of a type adding its values,
// malformed lists inside extensions read as tls_ch_parser reads ALPN. tshark 4.0 agrees on a
// list past its extension and on a trailing part value; it reads values on past the list's
// end, and joins two extensions' lists with a "," (a text of six fields).
TEST(TlsFingerprints, Ja3Rules) {
  // Every JA3 case has cipher suites 0x1301 and 0xc02f, which the text shows in decimal as
  // 4865-49199.
  const auto withExtensions = [](std::vector<Bytes> exts) {
    ClientHello ch;
    ch.cipherSuites = Values16({0x1301, 0xc02f});
    ch.extensions = std::move(exts);
    return ch;
  };
  struct Case {
    const char* what;
    ClientHello ch;
    std::string text;
  };
  // 0x0a0a, 0x2a2a and 0xbaba are GREASE and are left out. Group 0x0017 is 23, and the point
  // format list {1, 0} holds the single format 0.
  ClientHello grease = withExtensions({Ext(0x0a0a, {}), Ext(10, ListData16({0x2a2a, 0x0017})), Ext(11, {1, 0})});
  grease.cipherSuites = Values16({0xbaba, 0x1301, 0xc02f});
  ClientHello oddCiphers = withExtensions({Ext(11, {1, 0})});
  // Three cipher bytes hold one full value, 0x1301, plus a lone 0xc0 that is dropped.
  oddCiphers.cipherSuites = {0x13, 0x01, 0xc0};
  ClientHello legacy = withExtensions({SniExt({"a.test"})});
  // 0x0301 is 769 in decimal. With no groups or point formats, the last two fields stay empty.
  legacy.legacyVersion = 0x0301;
  // The JA3 text is version, ciphers, extension types, groups and point formats, each list in
  // decimal joined by "-". A list whose length runs past its extension contributes nothing, and a
  // length of 3 reads one group and drops the odd byte. Two group extensions give 23-29.
  const std::vector<Case> cases = {
      {"GREASE left out", grease, "771,4865-49199,10-11,23,0"},
      {"no groups or point formats", legacy, "769,4865-49199,0,,"},
      {"an odd trailing cipher byte", oddCiphers, "771,4865,11,,0"},
      {"a group list past its extension", withExtensions({Ext(10, {0, 6, 0, 0x17, 0, 0x1d}), Ext(11, {1, 0})}),
       "771,4865-49199,10-11,,0"},
      {"an odd trailing group byte", withExtensions({Ext(10, {0, 3, 0, 0x17, 0}), Ext(11, {1, 0})}),
       "771,4865-49199,10-11,23,0"},
      {"bytes after the group list", withExtensions({Ext(10, {0, 2, 0, 0x17, 0, 0x1d}), Ext(11, {1, 0})}),
       "771,4865-49199,10-11,23,0"},
      {"a point format list past its extension", withExtensions({Ext(11, {5, 0, 1})}), "771,4865-49199,11,,"},
      {"two group extensions", withExtensions({Ext(10, ListData16({23})), Ext(10, ListData16({29}))}),
       "771,4865-49199,10-10,23-29,"},
  };
  // Ja3Of hashes the expected text with MD5, so each case compares digests rather than texts.
  for (const Case& c : cases) EXPECT_EQ(Fingerprint(c.ch.Build()).JA3(), Ja3Of(c.text)) << c.what;
}

// The ClientHellos of tests/fixtures/tls; the JA3 values are tshark 4.0's for them.
TEST(TlsFingerprints, RealClientsAgreeWithTshark) {
  const struct {
    const char* file;
    const char* ja3;
  } clients[] = {{"openssl_clienthello.hex", "5a1edc7f170af1014fc65c994878e63c"},
                 {"gnutls_clienthello.hex", "6af33c9e05452609f615c60bfdef7ce7"},
                 {"curl_clienthello.hex", "0149f47eabf9a20d0893e2a44e5a6323"}};
  for (const auto& c : clients) {
    const Bytes record = testsupport::FixtureHex(std::string("tls/") + c.file);
    // The fixtures hold whole records; skipping the 5-byte record header leaves the handshake
    // message that ComputeTlsFingerprints takes.
    const Bytes message(record.begin() + 5, record.end());
    EXPECT_EQ(Fingerprint(message).JA3(), c.ja3) << c.file;
  }
}

// Every prefix and every single-byte change of a real ClientHello: a fingerprint whenever
// tls_ch_parser accepts the bytes, and never a read outside them (checked under ASan).
TEST(TlsFingerprints, DamagedClientHellos) {
  const Bytes record = testsupport::FixtureHex("tls/curl_clienthello.hex");
  const Bytes message(record.begin() + 5, record.end());
  // n reaches message.size(), so the full message is the last prefix checked.
  for (std::size_t n = 0; n <= message.size(); ++n) {
    const Bytes prefix(message.begin(), message.begin() + n);  // its own block: ASan sees its end
    // Only prefixes the parser accepts must produce fingerprints; for the rest, the test requires
    // only that computing does not read outside the bytes.
    const bool accepted = tls_ch_parser(prefix).Valid;
    const auto f = ComputeTlsFingerprints(prefix, TlsTransport::kTcp);
    if (accepted) EXPECT_TRUE(f.has_value()) << "prefix " << n;
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    Bytes changed = message;
    // XOR with 0xff flips every bit of one byte, so each position gets a value different from the
    // original.
    changed[i] ^= 0xff;
    if (tls_ch_parser(changed).Valid) EXPECT_TRUE(ComputeTlsFingerprints(changed, TlsTransport::kTcp)) << i;
  }
}

// The extractors hand out the fingerprints of the ClientHello they took the names from, and
// only when asked.
TEST(TlsFingerprints, FromTheExtractors) {
  // Over TCP: a rejected ClientHello (a server_name entry running past its list) comes first.
  ClientHello rejected = Small();
  // The server_name data is built so that its entry overruns the list, which makes the parser
  // reject this first message.
  rejected.extensions[0] = Ext(0, tlstest::SniData({{0, "bad.test"}}, 20));
  const Bytes accepted = tlstest::Ja3Example().Build();
  // Both records are sent in one payload, so the extractor has to pass over the rejected message
  // to reach the Ja3Example ClientHello.
  const Bytes stream = testsupport::Concat({tlstest::Record(rejected.Build()), tlstest::Record(accepted)});
  PacketInfo packet;
  packet.TCP_SEQ = 1000;
  packet.Transport_payload = Payload::Copy(stream);
  const PacketInfo* refs[] = {&packet};

  // Without WithFingerprints::kYes the result is valid but carries no fingerprints.
  const TLS_CH_Parsed plain = TLS_sni_extractor(PacketView(refs));
  ASSERT_TRUE(plain.Valid);
  EXPECT_FALSE(plain.Fingerprints.has_value());
  const TLS_CH_Parsed asked = TLS_sni_extractor(PacketView(refs), WithFingerprints::kYes);
  ASSERT_TRUE(asked.Valid && asked.Fingerprints.has_value());
  // The name and JA4 both come from the accepted second message, and this JA4 matches the one
  // computed directly in PublishedExamples.
  EXPECT_EQ(asked.SNIs, std::vector<std::string>{"example.com"});
  EXPECT_EQ(asked.Fingerprints->JA4(), "t13d1715h2_5b57614c22b0_3d5424432f57");

  // Over QUIC: RFC 9001's ClientHello, with 2 cipher suites and 11 extensions.
  const auto packets = quictest::Packets({quictest::Rfc9001ClientInitial()});
  // The QUIC extractor's default arguments also leave Fingerprints empty.
  EXPECT_FALSE(QUIC_SNI_extractor(quictest::Refs(packets)).Fingerprints.has_value());
  const TLS_CH_Parsed quic =
      QUIC_SNI_extractor(quictest::Refs(packets), QuicVersions::kVersion1, WithFingerprints::kYes);
  ASSERT_TRUE(quic.Valid && quic.Fingerprints.has_value());
  // The prefix starts with 'q' for QUIC. "an" is taken from the first ALPN protocol of that
  // ClientHello, and 11 extensions are counted.
  EXPECT_EQ(quic.Fingerprints->JA4(),
            Ja4Of("q13d0211an", "1301,1302",
                  "0005,000a,000d,001c,002b,002d,0033,0039,ff01_0403,0503,0603,0203,0804,0805,0806"));
}

}  // namespace
}  // namespace commons
