#include "commons/dns_names.h"

#include <algorithm>

#include "commons/key_hasher.h"

namespace commons {

DnsNameLinks::Pair DnsNameLinks::Pair::Of(const IPAddress& client, const IPAddress& address) {
  // Keyed like the flow table: the pairs come from the capture, so from whoever sent it.
  KeyHasher h;
  h.Add(client);
  h.Add(address);
  h.Add(static_cast<std::uint64_t>(client.len) | static_cast<std::uint64_t>(address.len) << 8);
  return Pair{client, address, h.Finish()};
}

void DnsNameLinks::Note(const IPAddress& client, const IPAddress& address, std::string_view question,
                        Instant answer_ts) {
  if (ceiling_ != kZeroInstant && answer_ts > ceiling_) return;
  Answers& list = pairs_[Pair::Of(client, address)];
  auto same = std::find_if(list.begin(), list.end(), [&](const Answer& a) { return a.question == question; });
  if (same != list.end()) {
    // A name asked again keeps only its latest answer.
    if (answer_ts < same->ts) return;
    list.erase(same);
  } else if (list.size() == kMaxNames) {
    // The oldest name gives way, unless the new answer is older still.
    if (answer_ts < list.back().ts) return;
    list.pop_back();
  }
  // Before the first answer that is not newer: an answer of the same time that came later in
  // the capture counts as the later one.
  auto at = std::find_if(list.begin(), list.end(), [&](const Answer& a) { return a.ts <= answer_ts; });
  list.insert(at, Answer{std::string(question), answer_ts, noted_++});
}

std::unique_ptr<DnsLink> DnsNameLinks::Link(const IPAddress& a, const IPAddress& b, Instant first_ts) const {
  if (pairs_.empty()) return nullptr;
  const Instant oldest = capture::Add(first_ts, -kWindow);
  // The answers of both orientations, latest first (each list is already in that order).
  const Answer* linked[2 * kMaxNames];
  std::size_t n = 0;
  for (const Pair& p : {Pair::Of(a, b), Pair::Of(b, a)}) {
    auto it = pairs_.find(p);
    if (it == pairs_.end()) continue;
    for (const Answer& ans : it->second)
      if (ans.ts <= first_ts && ans.ts >= oldest) linked[n++] = &ans;
  }
  if (n == 0) return nullptr;
  std::sort(linked, linked + n,
            [](const Answer* x, const Answer* y) { return x->ts != y->ts ? x->ts > y->ts : x->order > y->order; });

  auto link = std::make_unique<DnsLink>();
  link->Name = linked[0]->question;
  link->Delta = capture::Sub(first_ts, linked[0]->ts);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < n && listed < kMaxNames; ++i) {
    const std::string& q = linked[i]->question;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = linked[j]->question == q;
    if (seen) continue;
    if (listed++ > 0) link->Candidates += '|';
    link->Candidates += q;
  }
  return link;
}

void DnsNameLinks::Forget(Instant now) {
  const Instant oldest = capture::Add(now, -kWindow);
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    Answers& list = it->second;
    while (!list.empty() && list.back().ts < oldest) list.pop_back();
    if (list.empty()) {
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace commons
