// DNS responses: address answers with their canonical names, and the query tracker that
// decides which responses are recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/byte_cursor.h"
#include "commons/capture_time.h"
#include "commons/five_tuple.h"
#include "commons/session_diagnostics.h"

namespace commons {

// How many recent queries the query tracker remembers.
inline constexpr std::size_t TxnIDBufferSize = 1024;

// One A or AAAA answer of a DNS response.
struct DNSAnswer {
  std::string IP;                   // dotted quad, or RFC 5952 text (IPv4-mapped AAAA folded to a quad)
  std::string Canonical;            // normalised owner name after the CNAME remap
  Instant AnswerTs = kZeroInstant;  // capture time of the response
  IPAddress Address;                // the address itself (IP is its text)
};

// The address answers of one DNS message (the UDP payload), in answer-section order.
// Reads only the header counts, the question names and the answer section; a message it
// cannot walk to the end of its answer section gives an empty list. Never throws. When
// `question` is given and answers are returned, it receives the first question's name,
// normalised (empty without a question).
std::vector<DNSAnswer> ParseDNSPayload(std::span<const std::uint8_t> payload, Instant ts,
                                       std::string* question = nullptr);

struct ParsedDNSName {
  std::string Name;       // labels joined with ".", copied raw
  std::int64_t Next = 0;  // offset after the name (after the first pointer when one was taken)
  bool Ok = false;
};

// Decodes the (possibly compressed) name at `at`, a cursor over the whole message (pointers
// name offsets in it), into `*name` (labels joined with ".", copied raw). On success `at`
// stands after the name, or after the first pointer when one was taken. At most 64 length
// or pointer bytes are read; running out of steps is not a failure: the name is what was
// read so far (without a pointer, `at` then stands on the next length byte). On failure
// neither `at` nor `*name` is changed.
bool ReadDNSName(capture::ByteCursor& at, std::string* name);

// The same decoding from offset `off` of `payload`, with the offset after the name in Next.
// On failure: empty name, Next 0, Ok false.
ParsedDNSName parseDNSName(std::span<const std::uint8_t> payload, std::int64_t off);

// The one form in which names are compared and written: simple Unicode lower case
// (invalid UTF-8 bytes become U+FFFD), one trailing "." removed.
std::string normalizeName(std::string_view name);

// Remembers the queries seen (transaction key: client address, resolver address, client
// port, resolver port, message ID) in a window of the last TxnIDBufferSize notings, and
// accepts one response per pending query. Main thread only.
class DNSObsCollector {
 public:
  DNSObsCollector(bool strict, SessionDiagnostics* diag);

  // A query from clientIP:clientPort to resolverIP:resolverPort with message ID txnID.
  void NoteQuery(const IPAddress& clientIP, const IPAddress& resolverIP, std::uint16_t clientPort,
                 std::uint16_t resolverPort, std::uint16_t txnID);
  // A response from serverIP:serverPort to clientIP:clientPort. True when it answers a
  // pending query (which is then used up); a refusal counts DnsAnswersRejectedTxnid.
  bool CheckResponse(const IPAddress& serverIP, const IPAddress& clientIP, std::uint16_t serverPort,
                     std::uint16_t clientPort, std::uint16_t txnID);

 private:
  // A key carries its keyed hash, worked out once when it is made: the map asks for a key's
  // hash again on every step of a lookup, an insertion and an erasure, and every query both
  // enters a key and moves the oldest one out of the window.
  struct Key {
    IPAddress client;
    IPAddress resolver;
    std::uint16_t clientPort = 0;
    std::uint16_t resolverPort = 0;
    std::uint16_t txnID = 0;
    std::size_t hash = 0;
    static Key Of(const IPAddress& client, const IPAddress& resolver, std::uint16_t clientPort,
                  std::uint16_t resolverPort, std::uint16_t txnID);
    bool operator==(const Key& o) const {
      return hash == o.hash && txnID == o.txnID && clientPort == o.clientPort && resolverPort == o.resolverPort &&
             client == o.client && resolver == o.resolver;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  // A key answered and noted again has two entries in the window; it stays pending until
  // its last entry leaves, so the newer query is answerable for its full window.
  struct State {
    std::uint32_t entries = 0;  // entries of this key in the window
    bool pending = false;
  };

  std::unordered_map<Key, State, KeyHash> keys_;  // every key with an entry in the window
  std::vector<Key> window_;                       // ring of noted keys, oldest at head_
  std::size_t head_ = 0;
  std::size_t windowLen_ = 0;
  bool strict_;
  SessionDiagnostics* diag_;
};

std::unique_ptr<DNSObsCollector> NewDNSObsCollector(bool strict, SessionDiagnostics* diag);

}  // namespace commons
