#include "commons/tls_fingerprints.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "commons/tls_parser.h"

namespace commons {
namespace {

using Bytes = std::span<const std::uint8_t>;
using capture::ByteCursor;

constexpr std::uint16_t kSupportedGroupsExt = 10;
constexpr std::uint16_t kEcPointFormatsExt = 11;
constexpr std::uint16_t kSignatureAlgorithmsExt = 13;
constexpr std::uint16_t kSupportedVersionsExt = 43;
constexpr int kMaxCount = 99;         // JA4 counts are two decimal digits
constexpr std::size_t kHashHex = 12;  // JA4's truncated SHA-256, in hex digits
constexpr char kHexDigits[] = "0123456789abcdef";

// RFC 8701: 0x0a0a, 0x1a1a, ... 0xfafa.
bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool IsAsciiAlnum(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A digest fed with text. The text is gathered in a buffer and handed over in pieces, so the
// many short numbers of a fingerprint text cost few digest calls and no heap text.
class TextDigest {
 public:
  explicit TextDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = md != nullptr && ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }
  ~TextDigest() { EVP_MD_CTX_free(ctx_); }
  TextDigest(const TextDigest&) = delete;
  TextDigest& operator=(const TextDigest&) = delete;

  void Add(char c) {
    if (len_ == sizeof buf_) Flush();
    buf_[len_++] = c;
  }
  void AddDecimal(std::uint32_t v) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Add(digits[--n]);
  }
  void AddHex4(std::uint16_t v) {
    for (int shift = 12; shift >= 0; shift -= 4) Add(kHexDigits[(v >> shift) & 0xf]);
  }
  // Writes the first out.size() hex digits of the digest; false when the digest failed.
  bool FinishHex(std::span<char> out) {
    Flush();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &mdLen) != 1 || out.size() > 2 * std::size_t{mdLen}) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kHexDigits[(md[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xf];
    return true;
  }
  // Starts over for another text.
  void Reset(const EVP_MD* md) {
    len_ = 0;
    ok_ = ok_ && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
  }

 private:
  void Flush() {
    if (ok_ && len_ > 0) ok_ = EVP_DigestUpdate(ctx_, buf_, len_) == 1;
    len_ = 0;
  }
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  std::size_t len_ = 0;
  char buf_[256];
};

// The algorithms are fetched once for the process: fetching costs more than hashing a text.
const EVP_MD* Md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Two-byte values kept to be sorted: in the object up to kInline of them, which every real
// ClientHello fits; a hostile one with more moves them to the heap.
class Values16 {
 public:
  void Add(std::uint16_t v) {
    if (n_ < kInline) {
      inline_[n_] = v;
    } else {
      if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++n_;
  }
  std::size_t size() const { return n_; }
  std::span<std::uint16_t> values() {
    return n_ <= kInline ? std::span<std::uint16_t>(inline_.data(), n_) : std::span<std::uint16_t>(heap_);
  }

 private:
  static constexpr std::size_t kInline = 128;
  std::array<std::uint16_t, kInline> inline_;
  std::size_t n_ = 0;
  std::vector<std::uint16_t> heap_;
};

// Calls f(value) for each `valueBytes`-byte value (1 or 2) of every extension of `type`, each
// holding one list with a `lengthBytes`-byte length. A list running past its extension adds
// nothing; a trailing part of a value is ignored.
template <typename F>
void ForEachListValue(ByteCursor extensions, std::uint16_t type, int lengthBytes, int valueBytes, F f) {
  ForEachExtension(extensions, [&](std::uint16_t t, ByteCursor body) {
    ByteCursor list;
    if (t != type || !body.ReadBlock(lengthBytes, &list)) return true;
    while (list.remaining() >= static_cast<std::size_t>(valueBytes)) {
      std::uint8_t v8 = 0;
      std::uint16_t v16 = 0;
      if (valueBytes == 1 ? list.Read8(&v8) : list.Read16(&v16)) f(valueBytes == 1 ? v8 : v16);
    }
    return true;
  });
}

// JA4's two version characters.
std::string_view VersionText(std::uint16_t v) {
  switch (v) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    case 0x0002: return "s2";
    case 0xfeff: return "d1";
    case 0xfefd: return "d2";
    case 0xfefc: return "d3";
    default: return "00";
  }
}

void PutCount(std::size_t n, char* out) {
  const int c = static_cast<int>(std::min<std::size_t>(n, kMaxCount));
  out[0] = static_cast<char>('0' + c / 10);
  out[1] = static_cast<char>('0' + c % 10);
}

// JA4's ALPN characters: the first and last of the protocol, or of its hex form when either
// end is not an ASCII letter or digit.
void PutAlpn(std::optional<Bytes> alpn, char* out) {
  if (!alpn || alpn->empty()) {
    out[0] = out[1] = '0';
    return;
  }
  const std::uint8_t first = alpn->front(), last = alpn->back();
  if (IsAsciiAlnum(first) && IsAsciiAlnum(last)) {
    out[0] = static_cast<char>(first);
    out[1] = static_cast<char>(last);
  } else {
    out[0] = kHexDigits[first >> 4];
    out[1] = kHexDigits[last & 0xf];
  }
}

// JA4's sorted list text, hashed into `digest`.
void AddSorted(Values16& list, TextDigest& digest) {
  std::span<std::uint16_t> v = list.values();
  std::sort(v.begin(), v.end());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) digest.Add(',');
    digest.AddHex4(v[i]);
  }
}

// What one walk over the extensions gathers for JA4's first part.
struct ExtensionSummary {
  bool serverName = false;
  std::optional<Bytes> firstAlpn;
  std::uint16_t highestVersion = 0;  // of supported_versions; 0 when none
};

// What the JA3 walk gathers for JA4: the cipher suites, the extension types without server_name
// and ALPN, the count of every extension, and the first part's facts.
struct Gathered {
  Values16 ciphers;
  Values16 extensions;
  std::size_t extensionCount = 0;
  ExtensionSummary summary;
};

// The JA3 hash into `out`, gathering what JA4 needs on the way. False when the extensions do
// not read or the digest fails.
bool WriteJa3(ClientHelloFields& ch, Gathered& g, std::span<char> out) {
  TextDigest ja3(Md5());
  // Version and cipher suites.
  ja3.AddDecimal(ch.legacyVersion);
  ja3.Add(',');
  for (std::uint16_t v = 0; ch.cipherSuites.Read16(&v);) {
    if (IsGrease(v)) continue;
    if (g.ciphers.size() > 0) ja3.Add('-');
    ja3.AddDecimal(v);
    g.ciphers.Add(v);
  }
  ja3.Add(',');
  // Extension types.
  const bool wellFormed = ForEachExtension(ch.extensions, [&](std::uint16_t type, ByteCursor body) {
    if (IsGrease(type)) return true;
    if (g.extensionCount++ > 0) ja3.Add('-');
    ja3.AddDecimal(type);
    if (type == TLS_SNI_EXT_TYPE) {
      g.summary.serverName = true;
    } else if (type == TLS_ALPN_EXT_TYPE) {
      ForEachAlpnName(body, [&g](Bytes name) {
        if (!g.summary.firstAlpn) g.summary.firstAlpn = name;
      });
    } else {
      g.extensions.Add(type);
    }
    return true;
  });
  if (!wellFormed) return false;
  ja3.Add(',');
  ForEachListValue(ch.extensions, kSupportedVersionsExt, 1, 2, [&g](std::uint16_t v) {
    if (!IsGrease(v)) g.summary.highestVersion = std::max(g.summary.highestVersion, v);
  });
  // Supported groups and point formats.
  const auto addList = [&ja3, &ch](std::uint16_t type, int lengthBytes, int valueBytes) {
    bool first = true;
    ForEachListValue(ch.extensions, type, lengthBytes, valueBytes, [&](std::uint16_t v) {
      if (IsGrease(v)) return;
      if (!first) ja3.Add('-');
      first = false;
      ja3.AddDecimal(v);
    });
  };
  addList(kSupportedGroupsExt, 2, 2);
  ja3.Add(',');
  addList(kEcPointFormatsExt, 1, 1);
  return ja3.FinishHex(out);
}

// JA4 from what WriteJa3 gathered into `out`; false when a digest fails.
bool WriteJa4(const ClientHelloFields& ch, Gathered& g, TlsTransport transport, std::span<char> out) {
  // a: transport, version, server name, counts, ALPN.
  char* a = out.data();
  a[0] = transport == TlsTransport::kQuic ? 'q' : 't';
  const std::string_view version =
      VersionText(g.summary.highestVersion != 0 ? g.summary.highestVersion : ch.legacyVersion);
  a[1] = version[0];
  a[2] = version[1];
  a[3] = g.summary.serverName ? 'd' : 'i';
  PutCount(g.ciphers.size(), a + 4);
  PutCount(g.extensionCount, a + 6);
  PutAlpn(g.summary.firstAlpn, a + 8);
  a[10] = '_';
  // b and c, each the truncated SHA-256 of its text, or zeros for an empty list.
  const std::span<char> b = out.subspan(11, kHashHex), c = out.subspan(24, kHashHex);
  out[23] = '_';
  TextDigest sha(Sha256());
  std::fill(b.begin(), b.end(), '0');
  std::fill(c.begin(), c.end(), '0');
  if (g.ciphers.size() > 0) {
    AddSorted(g.ciphers, sha);
    if (!sha.FinishHex(b)) return false;
    sha.Reset(Sha256());
  }
  if (g.extensions.size() > 0) {
    AddSorted(g.extensions, sha);
    bool first = true;
    ForEachListValue(ch.extensions, kSignatureAlgorithmsExt, 2, 2, [&](std::uint16_t v) {
      if (IsGrease(v)) return;
      sha.Add(first ? '_' : ',');
      first = false;
      sha.AddHex4(v);
    });
    if (!sha.FinishHex(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<TlsFingerprints> ComputeTlsFingerprints(Bytes message, TlsTransport transport) {
  ClientHelloFields ch;
  if (!ReadClientHelloFields(message, &ch)) return std::nullopt;
  Gathered g;
  TlsFingerprints out;
  if (!WriteJa3(ch, g, out.ja3)) return std::nullopt;
  if (!WriteJa4(ch, g, transport, out.ja4)) return std::nullopt;
  return out;
}

}  // namespace commons
