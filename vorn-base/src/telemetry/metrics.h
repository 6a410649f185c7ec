// The library's metrics: one process-wide meter provider, meters per
// instrumentation scope, u64 counters and gauges and f64 histograms with
// explicit bucket bounds. A provider built without readers hands out
// instruments that accept measurements and keep nothing, so recording costs a
// null test unless someone reads.
//
//   auto meter = global_meter_provider()->meter(InstrumentationScope{"wyv.store.immutable.local"});
//   auto took = meter->f64_histogram("wyv.store.immutable.local.operation_duration", {}, "milliseconds", bounds);
//   took.record(12.0, labels);
//
// Tests install a provider with an `InMemoryReader` and collect what was
// recorded:
//
//   auto reader = std::make_shared<InMemoryReader>();
//   set_global_meter_provider(MeterProvider::with_readers({reader}));
//   ... reader->collect() ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace vorn_base::telemetry::metrics {

// A key with a text or boolean value. Keys and texts are borrowed: they must
// outlive the call that records them (constants, as a rule); readers copy them.
struct Attribute {
  std::string_view key;
  std::variant<std::string_view, bool> value;

  static Attribute text(std::string_view key, std::string_view value) noexcept { return {key, value}; }
  static Attribute boolean(std::string_view key, bool value) noexcept { return {key, value}; }
};

// Up to eight attributes without touching the heap.
using AttributeList = boost::container::small_vector<Attribute, 8>;

struct InstrumentationScope {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> schema_url;
  std::vector<std::pair<std::string, std::string>> attributes;

  bool operator==(const InstrumentationScope&) const = default;
};

namespace detail {
class InstrumentCore;
class ProviderCore;
}  // namespace detail

class U64Counter {
 public:
  U64Counter() = default;
  explicit U64Counter(std::shared_ptr<detail::InstrumentCore> core) noexcept : core_(std::move(core)) {}
  void add(uint64_t value, std::span<const Attribute> attributes = {}) const;

 private:
  std::shared_ptr<detail::InstrumentCore> core_;
};

// Keeps the last value recorded per attribute set.
class U64Gauge {
 public:
  U64Gauge() = default;
  explicit U64Gauge(std::shared_ptr<detail::InstrumentCore> core) noexcept : core_(std::move(core)) {}
  void record(uint64_t value, std::span<const Attribute> attributes = {}) const;

 private:
  std::shared_ptr<detail::InstrumentCore> core_;
};

class F64Histogram {
 public:
  F64Histogram() = default;
  explicit F64Histogram(std::shared_ptr<detail::InstrumentCore> core) noexcept : core_(std::move(core)) {}
  void record(double value, std::span<const Attribute> attributes = {}) const;

 private:
  std::shared_ptr<detail::InstrumentCore> core_;
};

class Meter {
 public:
  Meter(std::weak_ptr<detail::ProviderCore> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  const InstrumentationScope& scope() const noexcept { return scope_; }

  U64Counter u64_counter(std::string name, std::optional<std::string> description = {},
                         std::optional<std::string> unit = {}) const;
  U64Gauge u64_gauge(std::string name, std::optional<std::string> description = {},
                     std::optional<std::string> unit = {}) const;
  // Without bounds the histogram counts every value in one bucket.
  F64Histogram f64_histogram(std::string name, std::optional<std::string> description = {},
                             std::optional<std::string> unit = {}, std::vector<double> bounds = {}) const;

 private:
  std::weak_ptr<detail::ProviderCore> provider_;  // gone, or without readers: instruments record nothing
  InstrumentationScope scope_;
};

class InMemoryReader;

class MeterProvider {
 public:
  // Records nothing.
  MeterProvider();
  static std::shared_ptr<MeterProvider> with_readers(std::vector<std::shared_ptr<InMemoryReader>> readers);

  // The same meter for the same scope.
  std::shared_ptr<const Meter> meter(const InstrumentationScope& scope) const;
  bool has_readers() const noexcept;

 private:
  std::shared_ptr<detail::ProviderCore> core_;
};

// What a reader sees of one attribute set of one instrument.
struct DataPoint {
  std::vector<std::pair<std::string, std::variant<std::string, bool>>> attributes;  // in recorded order
  uint64_t u64 = 0;                     // counter: the sum; gauge: the last value
  uint64_t count = 0;                   // histogram: number of values
  double sum = 0;                       // histogram: their sum
  std::vector<uint64_t> bucket_counts;  // histogram: bounds.size() + 1 counts
};

enum class InstrumentKind { Counter, Gauge, Histogram };

struct InstrumentData {
  std::string scope;
  std::string name;
  InstrumentKind kind = InstrumentKind::Counter;
  std::optional<std::string> description;
  std::optional<std::string> unit;
  std::vector<double> bounds;
  std::vector<DataPoint> points;  // in first-recorded order
};

// Collects on demand from the provider it was installed in (cumulatively).
class InMemoryReader {
 public:
  std::vector<InstrumentData> collect() const;
  // The instrument of that name, if one was built.
  std::optional<InstrumentData> find(std::string_view name) const;

 private:
  friend class MeterProvider;
  std::weak_ptr<detail::ProviderCore> provider_;
};

// The metrics of one component: the names under its scope, its meter, and the
// labels its operations record with.
class InstrumentProvider {
 public:
  virtual ~InstrumentProvider() = default;
  // "<scope>.<short name>"
  virtual std::string scope_name(std::string_view short_name) const = 0;
  virtual std::shared_ptr<const Meter> meter() const = 0;
  // A u64 gauge named by scope_name, without description or unit.
  virtual U64Gauge gauge(std::string_view short_name) const = 0;
  virtual AttributeList get_labels_for_operation_context(std::string_view operation) const = 0;
};

// The process-wide provider; a provider without readers until one is set.
std::shared_ptr<MeterProvider> global_meter_provider();
void set_global_meter_provider(std::shared_ptr<MeterProvider> provider);

// Marks the provider's lock as left broken by a failed writer, as a crash
// while replacing the provider would: `global_meter_provider` then logs once
// per call and answers a provider without readers. For tests; `false` mends it.
void set_provider_lock_poisoned_for_testing(bool poisoned);

}  // namespace vorn_base::telemetry::metrics
