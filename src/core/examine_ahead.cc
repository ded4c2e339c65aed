#include "core/examine_ahead.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/logger.h"

namespace core {

namespace {

// Below this many flows a clean-up examines them itself: starting threads costs more.
constexpr std::size_t kMinFlowsForHelpers = 256;

}  // namespace

ExamineAhead::ExamineAhead(std::vector<commons::Flow*> flows, std::size_t helpers, commons::QuicVersions quic,
                           const commons::CopiesSettled& settled, FlowColumnsTable* columns)
    : flows_(std::move(flows)), quic_(quic), settled_(settled), columns_(columns) {
  if (flows_.size() < kMinFlowsForHelpers || helpers == 0) return;
  chunks_ = (flows_.size() + kChunk - 1) / kChunk;
  done_ = std::make_unique<std::atomic<bool>[]>(chunks_);
  for (std::size_t i = 0; i < chunks_; ++i) done_[i].store(false, std::memory_order_relaxed);
  helpers_.emplace("flowsift-exam", helpers, chunks_, [this](std::size_t c) { ExamineChunk(c); });
}

ExamineAhead::~ExamineAhead() { Stop(); }

void ExamineAhead::ExamineChunk(std::size_t c) {
  const std::size_t end = std::min(flows_.size(), (c + 1) * kChunk);
  for (std::size_t i = c * kChunk; i < end; ++i) {
    commons::Flow& f = *flows_[i];
    if (f.SNI == commons::kSniUnexamined) f.Get_Set_SNI(quic_, settled_, FingerprintsOut(columns_, f));
  }
  done_[c].store(true, std::memory_order_release);
}

void ExamineAhead::Stop() {
  // Claims every chunk not yet taken, then waits for the ones in progress.
  helpers_.reset();
  // Await stops advancing at the first listed flow met out of order, or never met: the walk
  // then used flows that were handed to the helpers without waiting for them.
  if (pos_ != flows_.size() && std::uncaught_exceptions() == 0) {
    EndRunOnFault("internal error: the clean-up met " + std::to_string(pos_) + " of the " +
                  std::to_string(flows_.size()) + " flows it examines ahead in their order");
  }
  pos_ = flows_.size();
}

void ExamineAhead::Await(const commons::Flow* f) {
  // The list is a subsequence of the flows the caller goes through: a flow that is not the
  // next one listed was never given to the helpers.
  if (pos_ >= flows_.size() || flows_[pos_] != f) return;
  const std::size_t c = pos_ / kChunk;
  ++pos_;
  if (!helpers_) return;
  while (!done_[c].load(std::memory_order_acquire)) {
    if (!helpers_->RunOne()) std::this_thread::yield();
  }
}

}  // namespace core
