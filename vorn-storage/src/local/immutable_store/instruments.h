// The metrics of the local immutable store: how long its long operations take
// (compaction steps, eviction, obliteration) and the sizes compaction sees.
// Every store builds its own set when it opens; all record under the scope
// "wyv.store.immutable.local".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-base/src/telemetry/metrics.h"

namespace vorn_storage::local::immutable_store {

namespace metrics = vorn_base::telemetry::metrics;

inline constexpr std::string_view INSTRUMENT_SCOPE = "wyv.store.immutable.local";

class ImmutableStoreInstrumentProvider final : public metrics::InstrumentProvider {
 public:
  static const ImmutableStoreInstrumentProvider& instance();

  std::string scope_name(std::string_view short_name) const override;
  std::shared_ptr<const metrics::Meter> meter() const override;
  metrics::U64Gauge gauge(std::string_view short_name) const override;
  // store = "local", context = the operation ("compact", "evict", "obliterate").
  metrics::AttributeList get_labels_for_operation_context(std::string_view operation) const override;
};

// [store = "local"], built once per process.
const metrics::AttributeList& store_attributes();

struct CompactionInstruments {
  metrics::U64Gauge target_size;
  metrics::U64Gauge total_size;
  metrics::U64Gauge group_target_size;
  metrics::U64Counter group_evicted_count;
  metrics::U64Gauge group_evicted_size;
  metrics::U64Gauge group_final_total_size;
  metrics::U64Gauge final_size;
};

struct StoreInstruments {
  metrics::F64Histogram operation_duration;  // milliseconds
  CompactionInstruments compaction;

  // The eight instruments, from the process-wide provider as it is now.
  static StoreInstruments make_default();

  // One measurement of "operation_duration": the elapsed whole milliseconds,
  // labelled with the operation and whether it succeeded. `operation` must be
  // a constant text.
  void record_duration(std::string_view operation, std::chrono::nanoseconds elapsed, bool success) const;
};

// Whole milliseconds of a non-negative duration, rounded down.
double whole_milliseconds(std::chrono::nanoseconds elapsed) noexcept;

}  // namespace vorn_storage::local::immutable_store
