// A maintenance event sink for tests: records every event with its value, in
// the order the maintenance pass sent them.
//   auto sink = std::make_shared<RecordingSink>();
//   store->compact(store, 1, std::nullopt, false, sink);
//   sink->events();  // {{"compaction_begin", 1}, …}
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn-storage/src/maintenance.h"

namespace vorn_storage::maintenance::testing {

class RecordingSink final : public GcEventSink {
 public:
  void eviction_begin(uint64_t v) override { add("eviction_begin", v); }
  void eviction_progress(uint64_t v) override { add("eviction_progress", v); }
  void eviction_end(uint64_t v) override { add("eviction_end", v); }
  void compaction_begin(uint64_t v) override { add("compaction_begin", v); }
  void compaction_progress(uint64_t v) override { add("compaction_progress", v); }
  void compaction_end(uint64_t v) override { add("compaction_end", v); }
  std::vector<std::pair<std::string, uint64_t>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string name, uint64_t v) {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), v);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, uint64_t>> events_;  // guarded by mu_
};

}  // namespace vorn_storage::maintenance::testing
