#include "commons/dns_obs.h"

#include <utf8proc.h>

#include <cstring>
#include <utility>

#include "capture/byte_cursor.h"
#include "capture/ip_protocol.h"
#include "commons/key_hasher.h"
#include "commons/text.h"

namespace commons {

using capture::ByteCursor;

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypeAAAA = 28;
// A name is read in at most this many length or pointer bytes: it bounds the work on
// pointer loops and on names longer than any real one (255 bytes hold at most 127 labels,
// and no resolver sends that many).
constexpr int kMaxNameSteps = 64;
// CNAME hops followed from the question's name; real chains are a few hops long, and the
// bound ends loops.
constexpr int kMaxChainHops = 8;

// Lower-cases `s` as normalizeName does and drops one trailing ".".
void NormalizeInPlace(std::string& s) {
  bool ascii = true;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
    }
  }
  if (!ascii) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
      std::int32_t cp = 0;
      std::size_t n = DecodeUtf8(s, i, &cp);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for the one invalid byte
        ++i;
        continue;
      }
      if (n == 1) {
        out.push_back(s[i]);  // already lowered above
      } else {
        utf8proc_uint8_t buf[4];
        auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
      }
      i += n;
    }
    s = std::move(out);
  }
  if (!s.empty() && s.back() == '.') s.pop_back();
}

struct NameEdge {
  std::string from;
  std::string to;
};

// Small map of the chain walk (at most kMaxChainHops + 1 entries), searched linearly.
class CanonicalMap {
 public:
  void Set(const std::string& k, const std::string& v) {
    for (auto& [key, val] : entries_) {
      if (key == k) {
        val = v;
        return;
      }
    }
    entries_.emplace_back(k, v);
  }
  const std::string* Find(const std::string& k) const {
    for (const auto& [key, val] : entries_) {
      if (key == k) return &val;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace

bool ReadDNSName(ByteCursor& at, std::string* name) {
  ByteCursor walk = at;  // follows the pointers; `at` moves only on success
  ByteCursor after;      // just after the first pointer: where the name ends in `at`'s bytes
  bool jumped = false;
  // The labels are gathered first and copied out once, into a text of their final size.
  struct Label {
    const std::uint8_t* bytes;
    std::uint8_t len;
  };
  Label labels[kMaxNameSteps];  // left uninitialised: only the first `count` are read
  int count = 0;
  std::size_t labelBytes = 0;
  for (int step = 0; step < kMaxNameSteps; ++step) {
    std::uint8_t b = 0;
    if (!walk.Read8(&b)) return false;
    if (b == 0) break;
    if ((b & 0xC0) == 0xC0) {
      std::uint8_t low = 0;
      if (!walk.Read8(&low)) return false;
      if (!jumped) after = walk;
      jumped = true;
      // A target past the message leaves nothing to read: the next step fails, unless the
      // steps are used up first.
      walk.Seek((std::size_t{b & 0x3Fu} << 8) | low);
      continue;
    }
    // 1..191: the 01 and 10 top-bit forms are read as plain lengths too.
    std::span<const std::uint8_t> label;
    if (!walk.ReadBytes(b, &label)) return false;
    labels[count++] = {label.data(), b};
    labelBytes += b;
  }
  // Labels and the dots between, copied with the library's memcpy: inlined string appends of
  // these short, varying lengths cost more than the rest of the walk.
  name->resize(labelBytes + (count == 0 ? 0 : count - 1));
  char* out = name->data();
  for (int i = 0; i < count; ++i) {
    if (i != 0) *out++ = '.';
    std::memcpy(out, labels[i].bytes, labels[i].len);
    out += labels[i].len;
  }
  at = jumped ? after : walk;
  return true;
}

ParsedDNSName parseDNSName(std::span<const std::uint8_t> payload, std::int64_t off) {
  if (off < 0) return {};
  ByteCursor at(payload);
  at.Seek(static_cast<std::uint64_t>(off));  // past the end: the first read fails
  ParsedDNSName r;
  if (!ReadDNSName(at, &r.Name)) return {};
  r.Next = static_cast<std::int64_t>(at.offset());
  r.Ok = true;
  return r;
}

std::string normalizeName(std::string_view name) {
  std::string s(name);
  NormalizeInPlace(s);
  return s;
}

std::vector<DNSAnswer> ParseDNSPayload(std::span<const std::uint8_t> payload, Instant ts, std::string* question) {
  std::vector<DNSAnswer> answers;
  ByteCursor msg(payload);
  std::uint16_t qdcount = 0, ancount = 0;
  // Header: ID and flags (not read), QDCOUNT, ANCOUNT, NSCOUNT and ARCOUNT (not read).
  if (!msg.Skip(4) || !msg.Read16(&qdcount) || !msg.Read16(&ancount) || !msg.Skip(4)) return answers;
  if (ancount == 0) return answers;

  std::string qname;
  std::string name;
  for (std::uint16_t q = 0; q < qdcount; ++q) {
    if (!ReadDNSName(msg, &name) || !msg.Skip(4)) return {};  // QTYPE and QCLASS
    if (q == 0) {
      qname = std::move(name);
      NormalizeInPlace(qname);
    }
  }

  std::vector<NameEdge> edges;
  for (std::uint16_t a = 0; a < ancount; ++a) {
    std::string owner;
    if (!ReadDNSName(msg, &owner)) return {};
    std::uint16_t type = 0, rdlen = 0;
    // TYPE, then CLASS and TTL (not read), then RDLENGTH.
    if (!msg.Read16(&type) || !msg.Skip(6) || !msg.Read16(&rdlen)) return {};
    const std::size_t rdataAt = msg.offset();
    std::span<const std::uint8_t> rdata;
    if (!msg.ReadBytes(rdlen, &rdata)) return {};
    NormalizeInPlace(owner);

    if ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16)) {
      const IPAddress address = IPAddress::FromBytes(rdata);
      answers.push_back({address.String(), std::move(owner), ts, address});
    } else if (type == kTypeCNAME) {
      // The target's compression pointers may lead anywhere in the message, and its end is
      // not held to RDLENGTH.
      ByteCursor at = msg;
      at.Seek(rdataAt);
      std::string target;
      if (ReadDNSName(at, &target)) {
        NormalizeInPlace(target);
        edges.push_back({std::move(owner), std::move(target)});
      }
    }
  }

  if (question != nullptr && !answers.empty()) *question = qname;
  if (qname.empty() || answers.empty()) return answers;
  CanonicalMap canon;
  const std::string* cur = &qname;
  for (int hop = 0; hop < kMaxChainHops; ++hop) {
    const NameEdge* next = nullptr;
    for (const NameEdge& e : edges) {
      if (e.from == *cur) {
        next = &e;
        break;
      }
    }
    if (next == nullptr || next->to.empty()) break;
    canon.Set(*cur, next->to);
    cur = &next->to;
  }
  canon.Set(qname, *cur);
  for (DNSAnswer& ans : answers) {
    if (const std::string* v = canon.Find(ans.Canonical)) ans.Canonical = *v;
  }
  return answers;
}

// ---- query tracker ----

DNSObsCollector::Key DNSObsCollector::Key::Of(const IPAddress& client, const IPAddress& resolver,
                                              std::uint16_t clientPort, std::uint16_t resolverPort,
                                              std::uint16_t txnID) {
  KeyHasher h;
  h.Add(client, clientPort, resolver, resolverPort, capture::kProtoUDP);
  h.Add(txnID);
  return Key{client, resolver, clientPort, resolverPort, txnID, h.Finish()};
}

DNSObsCollector::DNSObsCollector(bool strict, SessionDiagnostics* diag)
    : window_(TxnIDBufferSize), strict_(strict), diag_(diag) {
  keys_.reserve(TxnIDBufferSize);
}

void DNSObsCollector::NoteQuery(const IPAddress& clientIP, const IPAddress& resolverIP, std::uint16_t clientPort,
                                std::uint16_t resolverPort, std::uint16_t txnID) {
  const Key key = Key::Of(clientIP, resolverIP, clientPort, resolverPort, txnID);
  State& st = keys_[key];
  if (st.pending) return;  // a repeat of an unanswered query keeps its one entry
  st.pending = true;
  ++st.entries;
  if (windowLen_ < window_.size()) {
    window_[(head_ + windowLen_) % window_.size()] = key;
    ++windowLen_;
    return;
  }
  // Window full: the oldest entry gives its slot to the new one.
  Key old = std::move(window_[head_]);
  window_[head_] = key;
  head_ = (head_ + 1) % window_.size();
  auto it = keys_.find(old);
  if (it != keys_.end() && --it->second.entries == 0) keys_.erase(it);
}

bool DNSObsCollector::CheckResponse(const IPAddress& serverIP, const IPAddress& clientIP, std::uint16_t serverPort,
                                    std::uint16_t clientPort, std::uint16_t txnID) {
  if (!strict_) return true;
  auto it = keys_.find(Key::Of(clientIP, serverIP, clientPort, serverPort, txnID));
  if (it == keys_.end() || !it->second.pending) {
    if (diag_ != nullptr) ++diag_->DnsAnswersRejectedTxnid;
    return false;
  }
  it->second.pending = false;  // its entry keeps its place in the window
  return true;
}

std::unique_ptr<DNSObsCollector> NewDNSObsCollector(bool strict, SessionDiagnostics* diag) {
  return std::make_unique<DNSObsCollector>(strict, diag);
}

}  // namespace commons
