#pragma once
// The relay's small per-turn records: a bounded table (a first-in-first-out
// queue of keys beside an ordered map) and the guard that every process-wide
// record sits behind.
//
//   Guarded<BoundedTable<std::string, Stop>> stops{BoundedTable<std::string, Stop>{128}};
//   stops.with([&](auto& t) { t.put("turn-1", stop); });   // none: the record is unusable
//   auto taken = stops.with([&](auto& t) { return t.take("turn-1"); });
//
// The table itself knows no clock and no lock: each record keeps its own
// bound, eviction order and expiry around it. Replacing a present key leaves
// its place in the queue alone, so a record that is written often still ages
// out as the oldest; callers that want "most recently used" call touch().
//
// A C++ mutex carries no mark of a holder that failed half-way, so Guarded
// keeps its own: an exception inside with() leaves the record unusable for the
// rest of the process, and every later use takes its branch for an unusable
// record (lookups find nothing, recordings are skipped).
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace app_lib::core::server::bounded_table {

template <typename K, typename V>
class BoundedTable {
 public:
  explicit BoundedTable(std::size_t bound) : bound_(bound) {}

  V* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  std::size_t bound() const { return bound_; }
  const std::deque<K>& order() const { return order_; }
  const std::map<K, V>& items() const { return map_; }

  // Replaces a present key's value in place; otherwise evicts the oldest keys
  // until there is room and appends the key at the back.
  V& put(K key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return *v;
    }
    make_room();
    order_.push_back(key);
    return map_.emplace(std::move(key), std::move(value)).first->second;
  }

  // The key's value, inserted as V{} (with eviction) when missing.
  V& entry(const K& key) {
    if (V* v = find(key)) return *v;
    return put(key, V{});
  }

  // Removes the key from the map and every place in the queue.
  std::optional<V> take(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    drop_from_order(key);
    return out;
  }

  // Moves a present key to the back of the queue; never adds one.
  void touch(const K& key) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it == key) {
        order_.erase(it);
        order_.push_back(key);
        return;
      }
    }
  }

  // Drops every map entry for which pred(key, value) holds, and their keys.
  template <typename P>
  void erase_if(P&& pred) {
    bool any = false;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first, it->second)) {
        it = map_.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (!any) return;
    std::deque<K> kept;
    for (auto& k : order_) {
      if (map_.contains(k)) kept.push_back(std::move(k));
    }
    order_ = std::move(kept);
  }

 private:
  void make_room() {
    while (map_.size() >= bound_ && !order_.empty()) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  void drop_from_order(const K& key) {
    for (auto it = order_.begin(); it != order_.end();) {
      it = *it == key ? order_.erase(it) : it + 1;
    }
  }

  std::size_t bound_;
  std::deque<K> order_;  // oldest first insertion at the front
  std::map<K, V> map_;
};

template <typename T>
class Guarded {
 public:
  template <typename... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  // Runs f(T&) under the lock. None when the record is unusable; a void f
  // answers true when it ran.
  template <typename F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::lock_guard lock(mu_);
    if (unusable_) return std::optional<Out>();
    try {
      if (fail_next_) {
        fail_next_ = false;
        throw std::runtime_error("failing on request");
      }
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return std::optional<Out>(true);
      } else {
        return std::optional<Out>(f(value_));
      }
    } catch (...) {
      unusable_ = true;
      return std::optional<Out>();
    }
  }

  // Test seams: the next use fails as a holder that failed would; reset
  // brings back a fresh, usable record.
  void fail_next_use() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  void reset_for_tests(T fresh) {
    std::lock_guard lock(mu_);
    value_ = std::move(fresh);
    unusable_ = false;
    fail_next_ = false;
  }

 private:
  std::mutex mu_;
  T value_;                 // guarded by mu_
  bool unusable_ = false;   // guarded by mu_; never cleared outside tests
  bool fail_next_ = false;  // guarded by mu_
};

}  // namespace app_lib::core::server::bounded_table
