/*
 * Builds the store's metric instruments and records operation durations on them. The provider puts
 * the common scope in front of each short name and fetches the meter from the global meter
 * provider, so a set of instruments belongs to the provider installed when it was built. Labels
 * start from one shared list and are extended per measurement.
 */
#include "vorn-storage/src/local/immutable_store/instruments.h"

#include "platform/lifetime/keep_until_exit.h"

#include <vector>

namespace vorn_storage::local::immutable_store {

namespace {

// Upper bounds of the histogram's buckets, in ascending order; longer operations fall into the
// overflow bucket.
const std::vector<double> kDurationBoundsMs = {10,   30,   50,   100,   200,   300,   400,   500,
                                               1200, 2000, 5000, 10000, 15000, 20000, 30000, 60000};

}  // namespace

// Kept until the process exits, so the reference stays valid for late callers.
const ImmutableStoreInstrumentProvider& ImmutableStoreInstrumentProvider::instance() {
  static auto& provider = *platform::lifetime::keep_until_exit<const ImmutableStoreInstrumentProvider>();
  return provider;
}

std::string ImmutableStoreInstrumentProvider::scope_name(std::string_view short_name) const {
  std::string name(INSTRUMENT_SCOPE);
  name += '.';
  name += short_name;
  return name;
}

// Looks up the global provider on every call instead of caching a meter.
std::shared_ptr<const metrics::Meter> ImmutableStoreInstrumentProvider::meter() const {
  return metrics::global_meter_provider()->meter(metrics::InstrumentationScope{std::string(INSTRUMENT_SCOPE)});
}

metrics::U64Gauge ImmutableStoreInstrumentProvider::gauge(std::string_view short_name) const {
  return meter()->u64_gauge(scope_name(short_name));
}

const metrics::AttributeList& store_attributes() {
  static auto& attributes = *platform::lifetime::keep_until_exit<const metrics::AttributeList>(
      metrics::AttributeList{metrics::Attribute::text("store", "local")});
  return attributes;
}

metrics::AttributeList ImmutableStoreInstrumentProvider::get_labels_for_operation_context(
    std::string_view operation) const {
  // A copy, since the shared list must not grow with each operation.
  metrics::AttributeList labels(store_attributes().begin(), store_attributes().end());
  labels.push_back(metrics::Attribute::text("context", operation));
  return labels;
}

StoreInstruments StoreInstruments::make_default() {
  const auto& p = ImmutableStoreInstrumentProvider::instance();
  StoreInstruments out;
  // The test expects the collected metrics in this order of creation.
  out.operation_duration =
      p.meter()->f64_histogram(p.scope_name("operation_duration"), std::nullopt, "milliseconds", kDurationBoundsMs);
  out.compaction.target_size = p.gauge("compaction_target_size");
  out.compaction.total_size = p.gauge("compaction_total_size");
  out.compaction.group_target_size = p.gauge("compaction_group_target_size");
  out.compaction.group_evicted_count = p.meter()->u64_counter(p.scope_name("compaction_group_evicted_count"));
  out.compaction.group_evicted_size = p.gauge("compaction_group_evicted_size");
  out.compaction.group_final_total_size = p.gauge("compaction_group_final_total_size");
  out.compaction.final_size = p.gauge("compaction_final_size");
  return out;
}

double whole_milliseconds(std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed.count() <= 0) return 0.0;
  // The integer division comes before the cast and drops the fraction: 1,999,900,000 ns gives
  // 1999.0.
  return static_cast<double>(elapsed.count() / 1'000'000);
}

void StoreInstruments::record_duration(std::string_view operation, std::chrono::nanoseconds elapsed,
                                       bool success) const {
  metrics::AttributeList labels =
      ImmutableStoreInstrumentProvider::instance().get_labels_for_operation_context(operation);
  // Appended last, so the labels read store, context, success.
  labels.push_back(metrics::Attribute::boolean("success", success));
  operation_duration.record(whole_milliseconds(elapsed), labels);
}

}  // namespace vorn_storage::local::immutable_store
