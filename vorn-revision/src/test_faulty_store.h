// Test helper: an in-memory immutable store that refuses the puts or the
// reads of chosen addresses with Disconnected, and records every put with
// its replace flag and how often fragments and headers were read.
//
//   auto store = std::make_shared<FaultyStore>(memory_immutable_store());
//   store->refuse_put(address);
//   auto context = memory_context(store);
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-storage/src/immutable_store.h"

namespace vorn_revision::testing {

// Steps in only at get, get_metadata and put; the other storage operations go straight on, with
// `inner_` as the handle. The test and the code it runs may touch the lists and counts at the same
// time, so `mu_` guards the lists and the counters are atomic.
class FaultyStore final : public vorn_storage::immutable_store::ImmutableStore {
 public:
  using Inner = std::shared_ptr<vorn_storage::immutable_store::ImmutableStore>;
  template <class T>
  using R = vorn_storage::immutable_store::StoreResult<T>;
  using StoreError = vorn_storage::immutable_store::StoreError;
  using StoreGuard = vorn_storage::immutable_store::StoreGuard;
  // One attempted put. Refused ones are recorded too, so an entry does not prove that the fragment
  // was stored.
  struct Put {
    vorn_base::types::Address address;
    bool force = false;
  };
  explicit FaultyStore(Inner inner) : inner_(std::move(inner)) {}

  // Applies to every later put of this address, in any partition, and cannot be lifted again.
  // Adding an address twice changes nothing.
  void refuse_put(vorn_base::types::Address a) {
    std::lock_guard lock(mu_);
    refused_puts_.push_back(a);
  }
  void refuse_get(vorn_base::types::Address a) {
    std::lock_guard lock(mu_);
    refused_gets_.push_back(a);
  }
  // Returns a copy taken under the lock, so the test can walk it while more puts arrive.
  std::vector<Put> puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // Reads of a fragment with its payload, and of its header alone.
  int gets() const { return gets_.load(); }
  int metadata_queries() const { return metadata_queries_.load(); }

  // Answers with the wrapper's own type, so a check for the wrapped store's concrete type does not
  // match, while is_local_store still gives the wrapped store's answer.
  const std::type_info& type_id() const noexcept override { return typeid(FaultyStore); }
  bool is_local_store() const noexcept override { return inner_->is_local_store(); }
  R<std::optional<StoreGuard>> hold_for_command(Handle) override { return inner_->hold_for_command(inner_); }
  std::optional<StoreGuard> try_join_claim() override { return inner_->try_join_claim(); }
  R<std::optional<StoreGuard>> hold_for_task(Handle) override { return inner_->hold_for_task(inner_); }
  bool isolates_partitions() const noexcept override { return inner_->isolates_partitions(); }
  // A plain function and not a coroutine: the count rises and the refusal is decided when get is
  // called, even if the result is never awaited. Refused reads count as well.
  R<vorn_storage::immutable_store::StoreGetData> get(Handle, vorn_base::types::Partition p,
                                                     vorn_base::types::Address a) override {
    gets_.fetch_add(1);
    if (listed(refused_gets_, a)) return refuse<vorn_storage::immutable_store::StoreGetData>();
    return inner_->get(inner_, p, a);
  }
  R<void> query(Handle, vorn_base::types::Partition p, std::span<const vorn_base::types::Address> a,
                std::span<vorn_storage::immutable_store::StoreMatchResult> r) override {
    return inner_->query(inner_, p, a, r);
  }
  // Counted but never refused: after refuse_get(a), a header request for a still goes to the
  // wrapped store.
  R<vorn_storage::immutable_store::StoreGetData> get_metadata(Handle, vorn_base::types::Partition p,
                                                              vorn_base::types::Address a) override {
    metadata_queries_.fetch_add(1);
    return inner_->get_metadata(inner_, p, a);
  }
  R<void> put(Handle, vorn_base::types::Partition p, vorn_base::types::Address a, vorn_base::types::Fragment f,
              std::optional<vorn_base::types::Bytes> payload, bool force) override {
    {
      // This scope must end before `listed` runs: that takes `mu_` itself, and a std::mutex must
      // not be locked twice by one thread.
      std::lock_guard lock(mu_);
      puts_.push_back(Put{a, force});
    }
    if (listed(refused_puts_, a)) return refuse<void>();
    return inner_->put(inner_, p, a, f, std::move(payload), force);
  }
  R<void> obliterate(Handle, vorn_base::types::Partition p, vorn_base::types::Address a,
                     std::shared_ptr<vorn_storage::immutable_store::ObliterationCounts> c) override {
    return inner_->obliterate(inner_, p, a, std::move(c));
  }
  R<uint64_t> evict(Handle, uint64_t capacity, bool sync,
                    std::shared_ptr<vorn_storage::immutable_store::GcEventSink> sink) override {
    return inner_->evict(inner_, capacity, sync, std::move(sink));
  }
  R<std::optional<uint64_t>> compact(Handle, uint64_t max_size, std::optional<uint64_t> at, bool flag,
                                     std::shared_ptr<vorn_storage::immutable_store::GcEventSink> sink) override {
    return inner_->compact(inner_, max_size, at, flag, std::move(sink));
  }
  boost::asio::awaitable<std::optional<uint64_t>> compact_resume_at(Handle) override {
    return inner_->compact_resume_at(inner_);
  }
  size_t max_query_batch() const noexcept override { return inner_->max_query_batch(); }
  R<void> flush(Handle, bool sync) override { return inner_->flush(inner_, sync); }
  R<void> verify(Handle, bool heal) override { return inner_->verify(inner_, heal); }
  // A copy does not go through this class's put, so it is neither recorded in puts() nor stopped
  // by refuse_put.
  R<void> copy(Handle, vorn_base::types::Partition sp, vorn_base::types::Address sa, vorn_base::types::Partition tp,
               vorn_base::types::Context tc, bool mark, bool second) override {
    return inner_->copy(inner_, sp, sa, tp, tc, mark, second);
  }

 private:
  bool listed(const std::vector<vorn_base::types::Address>& list, const vorn_base::types::Address& a) {
    std::lock_guard lock(mu_);
    return std::find(list.begin(), list.end(), a) != list.end();
  }
  // Lets the plain functions above return a failure of the right type: being a coroutine, it wraps
  // the error in an R<T>, for void as well as for values.
  template <class T>
  static R<T> refuse() {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  Inner inner_;
  std::mutex mu_;
  std::vector<vorn_base::types::Address> refused_puts_, refused_gets_;
  std::vector<Put> puts_;
  std::atomic<int> gets_{0}, metadata_queries_{0};
};

}  // namespace vorn_revision::testing
