// Test doubles of the content pipelines: an in-memory fragment store with
// failure switches and counters, a remote session fake, and a runner that
// executes a pipeline on the library's runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/async/time.h"
#include "vorn-base/src/runtime.h"
#include "vorn-storage/src/store_access.h"

namespace vorn_storage::testing {

using namespace vorn_storage::store_access;
using vorn_base::types::Hash;

// Runs the body on the library's core runtime and waits for it.
template <class T>
T run(boost::asio::awaitable<T> body) {
  // A result that tests false means the task ended without a value. It becomes an exception here,
  // so a test stops at this call instead of going on with an empty result. The value is moved out,
  // so a move-only T works too.
  auto done = vorn_base::runtime::core_runtime().block_on(std::move(body));
  if (!done) throw std::runtime_error("pipeline task ended without a value");
  return std::move(*done);
}

// One mutex guards the map and the failure switch, while the counters are atomics that a test can
// read during a run. Entries are keyed by partition and address together, so the same address put
// into two partitions makes two independent entries.
class MemoryStore final : public StoreAccess {
 public:
  struct Entry {
    Fragment header;
    std::optional<Bytes> payload;
  };

  bool isolates_partitions() const noexcept override { return true; }

  StoreResult<StoreGetData> get(Partition partition, Address address) override {
    gets.fetch_add(1);
    // This has to run before the lock below: take_get_failure locks mu_ itself, and a std::mutex
    // locked twice by one thread is undefined behaviour, in practice a deadlock.
    std::optional<StoreError> failure = take_get_failure();
    if (failure) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(mu_);
    auto it = entries_.find({partition, address});
    if (it == entries_.end()) co_return std::unexpected(StoreError(vorn_base::error::AddressNotFound{address}));
    StoreGetData data;
    data.fragment = it->second.header;
    data.partition = partition;
    data.payload = it->second.payload;
    data.matched = StoreMatch::MatchFull;
    co_return data;
  }

  StoreResult<std::pair<Fragment, std::optional<Bytes>>> get_into(Partition partition, Address address,
                                                                  std::span<uint8_t> destination) override {
    // Going through get means this call also raises the gets counter and uses up one injected
    // failure.
    auto op = get(partition, address);
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!got->payload) co_return std::unexpected(StoreError(vorn_base::error::PayloadNotFound{address.hash}));
    const Fragment header = got->fragment;
    // An empty optional in the result tells the caller that the bytes are in its destination. A
    // payload with a non-zero low flag byte, or one that does not fit, is handed back instead: 100
    // bytes for a 64 byte destination come back as Bytes and the destination stays untouched.
    if ((header.flags & 0xff) == 0 && got->payload->size() <= destination.size()) {
      std::memcpy(destination.data(), got->payload->data(), got->payload->size());
      co_return std::pair<Fragment, std::optional<Bytes>>{header, std::nullopt};
    }
    co_return std::pair<Fragment, std::optional<Bytes>>{header, std::move(got->payload)};
  }

  // Neither the counters nor the failure switch apply here, and a miss is a successful result with
  // the fields left as constructed.
  StoreResult<StoreMatchResult> query_one(Partition partition, Address address) override {
    std::lock_guard lock(mu_);
    StoreMatchResult out;
    auto it = entries_.find({partition, address});
    if (it != entries_.end()) {
      out.matched = StoreMatch::MatchFull;
      out.partition = partition;
      out.context = address.context;
      out.payload_local = it->second.payload.has_value();
      out.remote_held = (it->second.header.flags & 0x40000) != 0;
    }
    co_return out;
  }

  StoreResult<StoreGetData> get_metadata(Partition partition, Address address) override {
    metadata_queries.fetch_add(1);
    // The failure budget is shared with get: after fail_gets(kind, 2), one get and one
    // get_metadata use it up. Unlike get, a miss here is no error but data whose fields were never
    // filled in.
    std::optional<StoreError> failure = take_get_failure();
    if (failure) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(mu_);
    StoreGetData data;
    if (auto it = entries_.find({partition, address}); it != entries_.end()) {
      data.fragment = it->second.header;
      data.partition = partition;
      data.matched = StoreMatch::MatchFull;
    }
    co_return data;
  }

  StoreResult<void> put(Partition partition, Address address, Fragment fragment, std::optional<Bytes> payload,
                        bool force) override {
    puts.fetch_add(1);
    std::lock_guard lock(mu_);
    auto key = std::make_pair(partition, address);
    // Without force an existing entry wins and the call still reports success. The puts counter
    // has gone up by then, so it counts calls and not stored entries.
    if (!force && entries_.count(key) != 0) co_return std::expected<void, StoreError>{};
    entries_[key] = Entry{fragment, std::move(payload)};
    co_return std::expected<void, StoreError>{};
  }

  boost::asio::awaitable<StoreClaim> claim_for_task() override { co_return nullptr; }

  // The next `count` gets fail with a copy of `kind`.
  template <class Leaf>
  void fail_gets(Leaf kind, int count = 1 << 30) {
    std::lock_guard lock(mu_);
    // A factory is kept instead of one error object, so each failing call builds an error of its
    // own that can be moved away. A count of 0 switches the failures off.
    get_failure_ = [kind] { return StoreError(kind); };
    get_failures_left_ = count;
  }

  std::optional<Entry> entry(Partition partition, Address address) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find({partition, address});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set_entry(Partition partition, Address address, Entry entry) {
    std::lock_guard lock(mu_);
    entries_[{partition, address}] = std::move(entry);
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  uint64_t payload_bytes() const {
    std::lock_guard lock(mu_);
    uint64_t n = 0;
    for (const auto& [key, e] : entries_) n += e.payload ? e.payload->size() : 0;
    return n;
  }

  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
  std::atomic<int> metadata_queries{0};

 private:
  // Call this without holding mu_. The budget is tested and lowered under one lock, so concurrent
  // reads cannot use the same failure twice.
  std::optional<StoreError> take_get_failure() {
    std::lock_guard lock(mu_);
    if (get_failures_left_ <= 0 || !get_failure_) return std::nullopt;
    --get_failures_left_;
    return get_failure_();
  }

  mutable std::mutex mu_;
  std::map<std::pair<Partition, Address>, Entry> entries_;
  std::function<StoreError()> get_failure_;
  int get_failures_left_ = 0;
};

// A remote that holds fragments given to it and answers gets after a delay.
class FakeSession final : public StorageSession {
 public:
  ProtocolResult<void> ensure() override { co_return std::expected<void, ProtocolError>{}; }
  void invalidate() override {}
  ProtocolResult<FragmentWithPayload> get(Address address, bool) override {
    // The call is counted before the delay, so a test sees a get that is still waiting. The lock
    // is taken after the sleep: held across a suspension, it would block the other calls and might
    // be released on another thread.
    gets.fetch_add(1);
    co_await platform::async::sleep(delay);
    std::lock_guard lock(mu_);
    auto it = held_.find(address.hash);
    if (it == held_.end()) co_return std::unexpected(ProtocolError(vorn_base::error::NotFound{}));
    co_return it->second;
  }
  // Heals by replacing what it holds with `healed_copy`, when one is set.
  ProtocolResult<bool> verify(Address address, bool) override {
    std::lock_guard lock(mu_);
    if (!healed_copy) co_return false;
    held_[address.hash] = *healed_copy;
    co_return true;
  }
  boost::asio::awaitable<bool> can_copy_from(Partition) override { co_return false; }
  ProtocolResult<void> copy(Partition, Address, Context) override {
    co_return std::unexpected(ProtocolError(vorn_base::error::NotSupported{"copy"}));
  }
  ProtocolResult<void> put(std::optional<Bytes> payload, Address address, Fragment header) override {
    std::lock_guard lock(mu_);
    // Fragments are held by hash alone, so the context of the address plays no part. A put without
    // a payload is held as empty bytes, not refused.
    held_[address.hash] = {header, payload ? std::move(*payload) : Bytes()};
    co_return std::expected<void, ProtocolError>{};
  }
  ProtocolResult<Fragment> get_metadata(Address address) override {
    std::lock_guard lock(mu_);
    auto it = held_.find(address.hash);
    if (it == held_.end()) co_return std::unexpected(ProtocolError(vorn_base::error::NotFound{}));
    co_return it->second.first;
  }
  ProtocolResult<std::vector<uint8_t>> query(std::vector<Address> addresses) override {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out;
    // The answer has one byte for each address, in the order asked: 0 for a held hash and 2 for
    // one that is not held.
    for (const auto& a : addresses) out.push_back(held_.contains(a.hash) ? 0 : 2);
    co_return out;
  }

  void hold(const Hash& hash, FragmentWithPayload fragment) {
    std::lock_guard lock(mu_);
    held_[hash] = std::move(fragment);
  }

  std::atomic<int> gets{0};
  // The delay and healed_copy are plain fields that a test writes without the lock, so they have
  // to be set before calls run on the session.
  std::chrono::milliseconds delay{0};
  std::optional<FragmentWithPayload> healed_copy;

 private:
  std::mutex mu_;
  std::map<Hash, FragmentWithPayload> held_;
};

// The same size and seed give the same bytes on one machine. Whole 8 byte words are copied first,
// then each remaining byte takes a draw of its own: for n = 20 two words fill 0 to 15 and four
// more draws fill 16 to 19.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace vorn_storage::testing
