// The flow table: five-tuple key -> the key's flows, oldest first.
#pragma once

#include <unordered_map>
#include <vector>

#include "commons/data.h"

namespace core {

class FlowTable {
 public:
  using FlowList = std::vector<commons::FlowPtr>;

  FlowList* Find(const commons::FiveTuple& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  FlowList& FindOrInsert(const commons::FiveTuple& key) { return map_[key]; }
  void Erase(const commons::FiveTuple& key) { map_.erase(key); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  template <typename F>
  void ForEach(F&& f) {
    for (auto& [k, v] : map_) f(k, v);
  }

 private:
  std::unordered_map<commons::FiveTuple, FlowList, commons::FiveTupleHash> map_;
};

}  // namespace core
