/*
 * Checks the QUIC Initial crypto helpers against published vectors and against edge cases. It
 * covers key derivation (hkdfExtract, hkdfExpand, hkdfExpandLabel, getSecretsAndKeys),
 * header-protection removal and AEAD payload opening. Packets come from the fixture, which seals
 * them with OpenSSL. The read path the tests drive runs in a fixed order: derive keys from the
 * DCID, unmask the header with hpKey into a copy, then open the payload with the unmasked header
 * as associated data and the recovered packet number for the nonce.
 */
#include <gtest/gtest.h>

#include <string>

#include "commons/quic_crypto.h"
#include "quic_fixture.h"

namespace commons {
namespace {

using quictest::Bytes;
using quictest::FromHex;

using quictest::B;

// RFC 9001 Appendix A.1, client side.
TEST(QuicCrypto, Rfc9001InitialKeys) {
  const Bytes dcid = quictest::Rfc9001Dcid();
  // The salt comes first and the DCID is the input keying material; getSecretsAndKeys further down
  // takes them in the opposite order.
  const auto initial = hkdfExtract(QuicSalt, dcid);
  EXPECT_EQ(B(initial), FromHex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  // 32 bytes is one SHA-256 output, the size of the client's Initial secret.
  const Bytes client = hkdfExpandLabel(initial, "client in", 32);
  EXPECT_EQ(client, FromHex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));

  const QuicInitialKeys k = getSecretsAndKeys(dcid, QuicSalt);
  EXPECT_EQ(B(k.clientKey), FromHex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(B(k.clientIV), FromHex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(B(k.hpKey), FromHex("9f50449e04a0e810283a1e9933adedd2"));
  // The shortcut inside getSecretsAndKeys gives what the chained operations give.
  EXPECT_EQ(B(k.hpKey), hkdfExpandLabel(client, "quic hp", 16));
  // Key, IV and header-protection key are all expanded from the same client secret, with different
  // labels and lengths (16, 12, 16).
  EXPECT_EQ(B(k.clientKey), hkdfExpandLabel(client, "quic key", 16));
  EXPECT_EQ(B(k.clientIV), hkdfExpandLabel(client, "quic iv", 12));
}

// RFC 5869 Appendix A.1 and A.3 (SHA-256): a multi-block expand and an empty salt.
TEST(QuicCrypto, HkdfRfc5869Vectors) {
  // The input keying material is 22 bytes of 0x0b, as the vectors require.
  const Bytes ikm(22, 0x0b);
  const auto prk = hkdfExtract(FromHex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(B(prk), FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // Asking for 42 bytes is more than one 32-byte HMAC block, so expand must chain a second block
  // and cut it short.
  EXPECT_EQ(hkdfExpand(prk, FromHex("f0f1f2f3f4f5f6f7f8f9"), 42),
            FromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // An empty salt must act as the hash-length zero key, or the expected PRK would not match.
  const auto prk3 = hkdfExtract({}, ikm);
  EXPECT_EQ(B(prk3), FromHex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"));
  EXPECT_EQ(hkdfExpand(prk3, {}, 42),
            FromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  // A zero length is allowed and yields no bytes instead of failing.
  EXPECT_TRUE(hkdfExpand(prk3, {}, 0).empty());
}

TEST(QuicCrypto, ZeroLengthDcidDerivesKeys) {
  const QuicInitialKeys k = getSecretsAndKeys({}, QuicSalt);
  const QuicInitialKeys other = getSecretsAndKeys(quictest::Rfc9001Dcid(), QuicSalt);
  // An empty DCID still feeds the extract step, so the keys are real and differ from those of any
  // non-empty DCID.
  EXPECT_NE(B(k.clientKey), Bytes(16, 0));
  EXPECT_NE(B(k.clientKey), B(other.clientKey));
  const auto initial = hkdfExtract(QuicSalt, Bytes{});
  EXPECT_EQ(B(k.hpKey), hkdfExpandLabel(hkdfExpandLabel(initial, "client in", 32), "quic hp", 16));
}

// The protected header and sample of RFC 9001 Appendix A.2, and the way back.
TEST(QuicCrypto, Rfc9001ClientInitialProtection) {
  const Bytes pkt = quictest::Rfc9001ClientInitial();
  // 22 header bytes, 1162 plaintext bytes and a 16-byte tag make 1200.
  ASSERT_EQ(pkt.size(), 1200u);
  // The header runs to the packet-number offset 18 plus its 4 bytes; the following 16 bytes are
  // the sample, taken at pnOffset + 4.
  EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 22), FromHex("c000000001088394c8f03e5157080000449e7b9aec34"));
  EXPECT_EQ(Bytes(pkt.begin() + 22, pkt.begin() + 38), FromHex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  // The tag of the published packet covers header and whole plaintext.
  EXPECT_EQ(Bytes(pkt.end() - 16, pkt.end()), FromHex("e221af44860018ab0856972e194cd934"));

  const QuicInitialKeys k = getSecretsAndKeys(quictest::Rfc9001Dcid(), QuicSalt);
  // The copy lets the next checks prove that removeHeaderProtection leaves its input untouched and
  // writes only into hp.unprotected.
  const Bytes before = pkt;
  HeaderProtectionResult hp = removeHeaderProtection(pkt, 18, k.hpKey);
  ASSERT_TRUE(hp.ok);
  EXPECT_EQ(pkt, before);
  EXPECT_EQ(hp.pnLen, 4);
  EXPECT_EQ(hp.packetNumber, 2u);
  ASSERT_EQ(hp.unprotected.size(), pkt.size());
  EXPECT_EQ(Bytes(hp.unprotected.begin(), hp.unprotected.begin() + 22),
            FromHex("c300000001088394c8f03e5157080000449e00000002"));
  // Past the header, the unprotected copy must match the input byte for byte, because the mask
  // reaches only the first byte and the packet-number bytes.
  EXPECT_TRUE(std::equal(pkt.begin() + 22, pkt.end(), hp.unprotected.begin() + 22));

  // The ciphertext is everything after the 22-byte header, tag included; the associated data must
  // be the unmasked header, never the protected one.
  auto [plain, ok] = decryptQUICPayload(std::span(pkt).subspan(22), hp.packetNumber, k.clientKey, k.clientIV,
                                        std::span(hp.unprotected).first(22));
  ASSERT_TRUE(ok);
  // 1200 - 22 - 16 = 1162 bytes of plaintext once the tag is stripped.
  ASSERT_EQ(plain.size(), 1162u);
  const Bytes frame = quictest::Rfc9001CryptoFrame();
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), plain.begin()));
  // Everything after the CRYPTO frame is the zero PADDING the fixture added to reach padTo.
  EXPECT_TRUE(std::all_of(plain.begin() + frame.size(), plain.end(), [](std::uint8_t b) { return b == 0; }));
}

// The sample needs 16 bytes starting 4 past pnOffset, so a buffer must hold at least pnOffset + 20
// bytes; one byte less must fail with an all-empty result.
TEST(QuicCrypto, HeaderProtectionBufferBound) {
  const QuicInitialKeys k = getSecretsAndKeys({}, QuicSalt);
  for (std::int64_t pnOffset : {0, 7, 18}) {
    const Bytes exact(static_cast<std::size_t>(pnOffset) + 20, 0xC3);
    EXPECT_TRUE(removeHeaderProtection(exact, pnOffset, k.hpKey).ok) << pnOffset;
    const Bytes shorter(static_cast<std::size_t>(pnOffset) + 19, 0xC3);
    const HeaderProtectionResult r = removeHeaderProtection(shorter, pnOffset, k.hpKey);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unprotected.empty());
    EXPECT_EQ(r.pnLen, 0);
    EXPECT_EQ(r.packetNumber, 0u);
  }
  // A negative offset is rejected even though the buffer is long enough.
  EXPECT_FALSE(removeHeaderProtection(Bytes(40, 0), -1, k.hpKey).ok);
}

// Only the low four bits of byte 0 and the pnLen packet-number bytes may change.
TEST(QuicCrypto, HeaderProtectionTouchesOnlyProtectedBits) {
  const QuicInitialKeys k = getSecretsAndKeys(FromHex("0102030405"), QuicSalt);
  for (int seed = 0; seed < 64; ++seed) {
    Bytes buf(64);
    // The pattern gives byte 0 a different value for each seed, so the unmasked pnLen covers all
    // four values across the loop.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    const std::int64_t pnOffset = 10;
    const HeaderProtectionResult r = removeHeaderProtection(buf, pnOffset, k.hpKey);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.unprotected.size(), buf.size());
    // In a long header only the low four bits of byte 0 are masked; the form, fixed and type bits
    // pass through.
    EXPECT_EQ(r.unprotected[0] & 0xF0, buf[0] & 0xF0);
    // pnLen comes from the unmasked low two bits; for example 0b10 gives 3 bytes.
    EXPECT_EQ(r.pnLen, (r.unprotected[0] & 0x03) + 1);
    std::uint64_t pn = 0;
    for (std::size_t i = 1; i < buf.size(); ++i) {
      const bool pnByte = i >= 10 && i < static_cast<std::size_t>(10 + r.pnLen);
      // The packet-number bytes are read big-endian, truncated as sent, with no expansion against
      // a largest-seen number.
      if (pnByte) pn = (pn << 8) | r.unprotected[i];
      if (!pnByte) {
        EXPECT_EQ(r.unprotected[i], buf[i]) << i;
      }
    }
    EXPECT_EQ(r.packetNumber, pn);
  }
}

TEST(QuicCrypto, DecryptionFailures) {
  const Bytes pkt = quictest::Rfc9001ClientInitial();
  const QuicInitialKeys k = getSecretsAndKeys(quictest::Rfc9001Dcid(), QuicSalt);
  const HeaderProtectionResult hp = removeHeaderProtection(pkt, 18, k.hpKey);
  ASSERT_TRUE(hp.ok);
  // The associated data is the 22-byte header with its protection removed.
  const Bytes ad(hp.unprotected.begin(), hp.unprotected.begin() + 22);
  const Bytes ct(pkt.begin() + 22, pkt.end());

  // With the right inputs the packet opens, which makes every failure below come from the one
  // changed input.
  EXPECT_TRUE(decryptQUICPayload(ct, 2, k.clientKey, k.clientIV, ad).second);
  // Any flipped bit of the associated data fails the tag.
  for (std::size_t i = 0; i < ad.size(); ++i) {
    Bytes bad = ad;
    // Byte i gets bit i % 8 flipped, so each byte and every bit position is hit at least once
    // across the 22 bytes.
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto [plain, ok] = decryptQUICPayload(ct, 2, k.clientKey, k.clientIV, bad);
    EXPECT_FALSE(ok) << i;
    EXPECT_TRUE(plain.empty());
  }
  Bytes badCt = ct;
  badCt[500] ^= 0x01;
  EXPECT_FALSE(decryptQUICPayload(badCt, 2, k.clientKey, k.clientIV, ad).second);
  Bytes badTag = ct;
  badTag.back() ^= 0x80;
  EXPECT_FALSE(decryptQUICPayload(badTag, 2, k.clientKey, k.clientIV, ad).second);
  // The nonce is the IV XORed with the packet number, so 3 instead of 2 gives another nonce and
  // the tag fails.
  EXPECT_FALSE(decryptQUICPayload(ct, 3, k.clientKey, k.clientIV, ad).second);  // wrong nonce
  // 15 bytes cannot even hold a tag; the empty input and 16 zero bytes (a tag over nothing, but
  // not the right one) must fail too.
  EXPECT_FALSE(decryptQUICPayload(Bytes(15, 0), 2, k.clientKey, k.clientIV, ad).second);
  EXPECT_FALSE(decryptQUICPayload({}, 2, k.clientKey, k.clientIV, ad).second);
  EXPECT_FALSE(decryptQUICPayload(Bytes(16, 0), 2, k.clientKey, k.clientIV, ad).second);
}

// Opening succeeds with nothing but a tag, giving an empty plaintext with ok true, so success
// cannot be inferred from a non-empty result.
TEST(QuicCrypto, EmptyPlaintextWithValidTagOpens) {
  quictest::InitialSpec s;
  s.frames = {};
  const Bytes pkt = quictest::BuildInitial(s);  // header + tag only: 22 + 16 bytes
  const QuicInitialKeys k = getSecretsAndKeys(quictest::Rfc9001Dcid(), QuicSalt);
  const HeaderProtectionResult hp = removeHeaderProtection(pkt, 18, k.hpKey);
  ASSERT_TRUE(hp.ok);
  auto [plain, ok] = decryptQUICPayload(std::span(pkt).subspan(22), hp.packetNumber, k.clientKey, k.clientIV,
                                        std::span(hp.unprotected).first(22));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace commons
