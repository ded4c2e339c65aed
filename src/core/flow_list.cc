/*
 * Grows a key's flow list from one flow held in place to a heap record keeping the key when a
 * second flow arrives.
 */
#include "core/flow_list.h"

#include <utility>

namespace core {

void FlowList::push_back(commons::FlowPtr f) {
  if (many_ != nullptr) {
    many_->flows.push_back(std::move(f));
  } else if (!one_) {
    one_ = std::move(f);
  } else {
    // The key is copied from the first flow before that flow moves into the record.
    many_ = new Many{one_->FiveTuple, {}};
    many_->flows.reserve(2);
    many_->flows.push_back(std::move(one_));
    many_->flows.push_back(std::move(f));
  }
}

void FlowList::resize(std::size_t n) {
  if (many_ != nullptr) {
    many_->flows.resize(n);
  } else if (n == 0 && one_) {
    // The key must outlive its only flow.
    *this = KeyOnly(one_->FiveTuple);
  }
}

FlowList FlowList::KeyOnly(const commons::FiveTuple& key) {
  FlowList l;
  l.many_ = new Many{key, {}};
  return l;
}

}  // namespace core
