// Names for flows from the DNS answers their clients received: the addresses of accepted A and
// AAAA answers are remembered per client, and a flow that opens between the client and such an
// address takes the names the client asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/capture_time.h"
#include "commons/five_tuple.h"
#include "commons/flow.h"

namespace commons {

// Answers remembered for linking, per (client, answered address) pair. Main thread only.
class DnsNameLinks {
 public:
  // An answer is linked only to flows that open at most this long after it.
  static constexpr Duration kWindow = 3600 * capture::kSecond;
  // Distinct names remembered per pair, and listed per flow.
  static constexpr std::size_t kMaxNames = 8;

  // `ceiling`: the latest capture time at which a flow may open in this run (the zero instant:
  // none). An answer stamped after it can never name a flow, and Forget, which goes by the
  // time the run has reached, would never let it go: it is not remembered.
  explicit DnsNameLinks(Instant ceiling = kZeroInstant) : ceiling_(ceiling) {}

  // An accepted answer: `client` asked for `question` (normalised) and was told `address`
  // at `answer_ts`.
  void Note(const IPAddress& client, const IPAddress& address, std::string_view question, Instant answer_ts);

  // The link of a flow between `a` and `b` whose first packet is at `first_ts`: answers to
  // either end for the other end's address, received at or before `first_ts` and at most
  // kWindow before it. Null when there is none.
  std::unique_ptr<DnsLink> Link(const IPAddress& a, const IPAddress& b, Instant first_ts) const;

  // Forgets the answers that no flow opening at `now` or later can link to.
  void Forget(Instant now);

 private:
  struct Answer {
    std::string question;
    Instant ts;
    std::uint64_t order;  // when it was noted: of two answers of the same time, the later one
  };
  // A pair carries its keyed hash, worked out once: the map asks for it again on every step
  // of a lookup.
  struct Pair {
    IPAddress client;
    IPAddress address;
    std::size_t hash = 0;
    static Pair Of(const IPAddress& client, const IPAddress& address);
    bool operator==(const Pair& o) const { return hash == o.hash && client == o.client && address == o.address; }
  };
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept { return p.hash; }
  };
  // Latest first (by time, then by order); each question at most once, with its latest answer.
  using Answers = std::vector<Answer>;

  std::unordered_map<Pair, Answers, PairHash> pairs_;
  std::uint64_t noted_ = 0;
  Instant ceiling_;
};

}  // namespace commons
