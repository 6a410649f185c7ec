// Helpers the immutable store's tests share: running a task to its end,
// distinct contents by seed, opening a store on a root, and a clock for
// last-access stamps that tests set by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_storage::local::immutable_store::testing {

template <class T>
T run(boost::asio::awaitable<T> body) {
  auto r = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!r) throw std::runtime_error("task failed");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Content {
  std::vector<uint8_t> bytes;
  Address address;
  Fragment header;
};

// `size` distinct bytes per seed.
inline Content content(uint32_t seed, size_t size = 4096) {
  Content c;
  c.bytes.resize(size);
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    c.bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  c.address.hash = vorn_storage::hash::hash_slice(c.bytes);
  c.header = Fragment{0, static_cast<uint32_t>(size), size};
  return c;
}

// A content whose hash starts with `group` (tried seeds until one fits).
inline Content content_in_group(uint32_t group, uint32_t& seed, size_t size = 4096) {
  for (;; ++seed) {
    Content c = content(seed, size);
    if (c.address.hash.bytes[0] == group) {
      ++seed;
      return c;
    }
  }
}

inline ImmutableStoreOptions quiet_options() {
  ImmutableStoreOptions o;
  o.flush_delay_secs = 3600;  // flushes in these tests are explicit
  o.retain = true;
  return o;
}

inline std::shared_ptr<LocalImmutableStore> open_store(const std::optional<std::filesystem::path>& root,
                                                       ImmutableStoreOptions options = quiet_options()) {
  auto opened = run(LocalImmutableStore::create_claimed(root, options, false));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  return opened->first;
}

inline bool put(const std::shared_ptr<LocalImmutableStore>& store, const Content& c, Partition p = {}) {
  auto r = run(store->put(store, p, c.address, c.header, Bytes::copy_from(c.bytes), false));
  return r.has_value();
}

// "found", "missing" (no such address), "no payload", "wrong" (other bytes) or the error.
inline std::string get(const std::shared_ptr<LocalImmutableStore>& store, const Content& c, Partition p = {}) {
  auto got = run(store->get(store, p, c.address));
  if (!got) {
    if (got.error().is<vorn_base::error::AddressNotFound>()) return "missing";
    if (got.error().is<vorn_base::error::PayloadNotFound>()) return "no payload";
    return "error " + got.error().to_string();
  }
  if (!got->payload) return "no payload";
  const auto span = got->payload->span();
  return std::vector<uint8_t>(span.begin(), span.end()) == c.bytes ? "found" : "wrong";
}

// Waits for every task of the set and adds up what they answer; a task that
// did not end with an answer counts 100.
inline boost::asio::awaitable<int> total_of(platform::async::JoinSet<int>& tasks) {
  int total = 0;
  for (;;) {
    auto next = tasks.join_next();
    auto done = co_await std::move(next);
    if (!done) break;
    total += *done ? **done : 100;
  }
  co_return total;
}

// A last-access clock tests set: whole seconds.
inline std::atomic<uint64_t> g_test_now{1000000};
inline uint64_t test_now() { return g_test_now.load(); }

// Sets the store's clock for the life of the object.
class TestClock {
 public:
  explicit TestClock(uint64_t now) {
    g_test_now.store(now);
    set_last_access_clock(&test_now);
  }
  ~TestClock() { set_last_access_clock(nullptr); }
  void set(uint64_t now) { g_test_now.store(now); }
};

// Records the log lines of the store's targets while alive.
class LogRecorder {
 public:
  LogRecorder() {
    previous_ = vorn_base::log::filter();
    vorn_base::log::set_filter(vorn_base::log::Level::Detail);
    auto sink = std::make_shared<const vorn_base::log::Sink>(
        [this](vorn_base::log::Level level, std::string_view, std::string_view message) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(message);
          levels_.push_back(level);
        });
    vorn_base::log::set_sink(sink);
  }
  ~LogRecorder() {
    vorn_base::log::set_sink(nullptr);
    vorn_base::log::set_filter(previous_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding `part` logged at `level`.
  size_t count_at(vorn_base::log::Level level, std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = 0; i < lines_.size(); ++i) n += levels_[i] == level && lines_[i].find(part) != std::string::npos;
    return n;
  }
  // Lines holding `part`.
  size_t count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;             // under mu_
  std::vector<vorn_base::log::Level> levels_;  // under mu_, one per line
  vorn_base::log::Level previous_;
};

}  // namespace vorn_storage::local::immutable_store::testing
