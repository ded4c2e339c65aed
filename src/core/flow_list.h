// A key's list of flows in the flow table: one flow in place, or a heap record with the key.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "commons/five_tuple.h"
#include "commons/flow.h"

namespace core {

// A key's flows, oldest first, with the interface of a vector of flow pointers. One flow lies in
// place; none or several lie in a heap record that also keeps the key.
class FlowList {
 public:
  FlowList() = default;
  FlowList(FlowList&& o) noexcept : one_(std::move(o.one_)), many_(std::exchange(o.many_, nullptr)) {}
  FlowList& operator=(FlowList&& o) noexcept {
    if (this != &o) {
      delete many_;
      one_ = std::move(o.one_);
      many_ = std::exchange(o.many_, nullptr);
    }
    return *this;
  }
  ~FlowList() { delete many_; }
  void swap(FlowList& o) noexcept {
    std::swap(one_, o.one_);
    std::swap(many_, o.many_);
  }

  std::size_t size() const { return many_ != nullptr ? many_->flows.size() : one_ ? 1 : 0; }
  bool empty() const { return size() == 0; }
  commons::FlowPtr* begin() { return many_ != nullptr ? many_->flows.data() : &one_; }
  commons::FlowPtr* end() { return begin() + size(); }
  const commons::FlowPtr* begin() const { return many_ != nullptr ? many_->flows.data() : &one_; }
  const commons::FlowPtr* end() const { return begin() + size(); }
  commons::FlowPtr& operator[](std::size_t i) { return begin()[i]; }
  const commons::FlowPtr& operator[](std::size_t i) const { return begin()[i]; }
  commons::FlowPtr& front() { return *begin(); }
  const commons::FlowPtr& front() const { return *begin(); }
  commons::FlowPtr& back() { return end()[-1]; }
  const commons::FlowPtr& back() const { return end()[-1]; }

  void push_back(commons::FlowPtr f);
  // Keeps the first `n` flows (n <= size()). A single flow that was taken out or reset before
  // takes the key with it: the list then holds no key and its slot goes at the next Compact().
  void resize(std::size_t n);
  void clear() { resize(0); }

 private:
  friend class FlowTable;
  struct Many {
    commons::FiveTuple key;
    std::vector<commons::FlowPtr> flows;
  };
  static FlowList KeyOnly(const commons::FiveTuple& key);
  // The key, or null for a list whose single flow was taken out.
  const commons::FiveTuple* Key() const { return many_ != nullptr ? &many_->key : one_ ? &one_->FiveTuple : nullptr; }

  commons::FlowPtr one_;  // the key's only flow while many_ is null
  Many* many_ = nullptr;
};

}  // namespace core
