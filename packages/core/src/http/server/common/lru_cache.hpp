#pragma once
// A least-recently-used map of fixed capacity. Reading an entry with `get`
// marks it most recently used; inserting a new key into a full map evicts
// the least recently used entry. Not locked: its owner guards it.
#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace quillvane::http::server {

template <class Key, class Value, class Less = std::less<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The value of `key`, marked most recently used; nullptr when absent.
  Value* get(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value without touching the order.
  const Value* peek(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Stores `value` under `key` (replacing it), marked most recently used.
  void put(const Key& key, Value value) {
    if (auto* existing = get(key)) {
      *existing = std::move(value);
      return;
    }
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  bool remove(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<Key, Value>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, typename std::list<Entry>::iterator, Less> index_;
};

}  // namespace quillvane::http::server
