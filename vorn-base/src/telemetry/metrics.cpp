/*
 * Keeps measurements in memory, one data point per instrument and attribute list, for readers to
 * copy out. A provider's core owns the meters and instruments; a meter refers back to it weakly
 * and builds instruments, and the counter, gauge and histogram handles share an instrument's core
 * or hold null when nothing reads. Recording locks only the instrument, building one locks the
 * provider, and collecting takes the provider's lock and then each instrument's in turn, not
 * together. The process-wide provider sits behind a lock of its own.
 */
#include "vorn-base/src/telemetry/metrics.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"

namespace vorn_base::telemetry::metrics {

namespace detail {

using OwnedAttributes = std::vector<std::pair<std::string, std::variant<std::string, bool>>>;

class InstrumentCore {
 public:
  InstrumentCore(InstrumentData shape) : shape_(std::move(shape)) {}

  template <class Apply>
  void update(std::span<const Attribute> attributes, Apply&& apply) {
    // Held while `apply` runs: the reference from point_for is good only until a new point moves
    // the vector. `apply` must not record to the same instrument, as the mutex is not recursive.
    std::lock_guard lock(mu_);
    DataPoint& point = point_for(attributes);
    apply(point, shape_.bounds);
  }

  InstrumentData snapshot() const {
    std::lock_guard lock(mu_);
    return shape_;
  }

  // Needs no lock: after construction only the points change.
  const std::string& name() const noexcept { return shape_.name; }

 private:
  static bool same(const OwnedAttributes& owned, std::span<const Attribute> attributes) {
    // Order counts: the same two attributes in swapped order make a second point.
    if (owned.size() != attributes.size()) return false;
    for (size_t i = 0; i < owned.size(); ++i) {
      if (owned[i].first != attributes[i].key) return false;
      const auto& want = attributes[i].value;
      const auto& have = owned[i].second;
      // Comes before std::get, which throws when asked for the alternative that is not held.
      if (want.index() != have.index()) return false;
      if (want.index() == 0 ? std::get<0>(have) != std::get<0>(want) : std::get<1>(have) != std::get<1>(want))
        return false;
    }
    return true;
  }

  // Caller holds mu_. The search is linear and points are never removed, so widely varying
  // attribute values make each recording slower.
  DataPoint& point_for(std::span<const Attribute> attributes) {
    for (DataPoint& p : shape_.points)
      if (same(p.attributes, attributes)) return p;
    DataPoint p;
    for (const Attribute& a : attributes) {
      if (a.value.index() == 0) {
        p.attributes.emplace_back(std::string(a.key), std::string(std::get<0>(a.value)));
      } else {
        p.attributes.emplace_back(std::string(a.key), std::get<1>(a.value));
      }
    }
    // One more than the bounds, for values above the last: {10, 30} gives 3 counts, no bounds give
    // 1.
    if (shape_.kind == InstrumentKind::Histogram) p.bucket_counts.assign(shape_.bounds.size() + 1, 0);
    shape_.points.push_back(std::move(p));
    return shape_.points.back();
  }

  mutable std::mutex mu_;
  InstrumentData shape_;
};

class ProviderCore {
 public:
  // Set before the provider is handed out and not changed later, so it is read without the lock.
  bool has_readers = false;
  std::mutex mu;
  std::vector<std::pair<InstrumentationScope, std::shared_ptr<const Meter>>> meters;
  std::vector<std::shared_ptr<InstrumentCore>> instruments;
};

}  // namespace detail

namespace {

// Null when the provider is gone or has no readers. Otherwise each call builds a new instrument,
// even for a name already in use, and the provider keeps it after its handles are gone.
std::shared_ptr<detail::InstrumentCore> make_instrument(const std::weak_ptr<detail::ProviderCore>& weak,
                                                        InstrumentData shape) {
  auto provider = weak.lock();
  if (!provider || !provider->has_readers) return nullptr;
  auto core = std::make_shared<detail::InstrumentCore>(std::move(shape));
  std::lock_guard lock(provider->mu);
  provider->instruments.push_back(core);
  return core;
}

}  // namespace

void U64Counter::add(uint64_t value, std::span<const Attribute> attributes) const {
  if (!core_) return;
  core_->update(attributes, [&](DataPoint& p, const std::vector<double>&) { p.u64 += value; });
}

void U64Gauge::record(uint64_t value, std::span<const Attribute> attributes) const {
  if (!core_) return;
  core_->update(attributes, [&](DataPoint& p, const std::vector<double>&) { p.u64 = value; });
}

void F64Histogram::record(double value, std::span<const Attribute> attributes) const {
  if (!core_) return;
  core_->update(attributes, [&](DataPoint& p, const std::vector<double>& bounds) {
    ++p.count;
    p.sum += value;
    // Bucket i holds values above bound i-1 up to and including bound i.
    size_t i = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    // With bounds {10, 30}, 10 lands in bucket 0, 10.5 in 1 and 31 in 2; the binary search relies
    // on ascending bounds.
    ++p.bucket_counts[i];
  });
}

U64Counter Meter::u64_counter(std::string name, std::optional<std::string> description,
                              std::optional<std::string> unit) const {
  return U64Counter(make_instrument(
      provider_,
      InstrumentData{
          scope_.name, std::move(name), InstrumentKind::Counter, std::move(description), std::move(unit), {}, {}}));
}

U64Gauge Meter::u64_gauge(std::string name, std::optional<std::string> description,
                          std::optional<std::string> unit) const {
  return U64Gauge(make_instrument(
      provider_,
      InstrumentData{
          scope_.name, std::move(name), InstrumentKind::Gauge, std::move(description), std::move(unit), {}, {}}));
}

F64Histogram Meter::f64_histogram(std::string name, std::optional<std::string> description,
                                  std::optional<std::string> unit, std::vector<double> bounds) const {
  return F64Histogram(make_instrument(provider_, InstrumentData{scope_.name,
                                                                std::move(name),
                                                                InstrumentKind::Histogram,
                                                                std::move(description),
                                                                std::move(unit),
                                                                std::move(bounds),
                                                                {}}));
}

MeterProvider::MeterProvider() : core_(std::make_shared<detail::ProviderCore>()) {}

std::shared_ptr<MeterProvider> MeterProvider::with_readers(std::vector<std::shared_ptr<InMemoryReader>> readers) {
  auto provider = std::make_shared<MeterProvider>();
  provider->core_->has_readers = !readers.empty();
  // A reader follows one provider: installing it in another replaces the first link.
  for (const auto& reader : readers) reader->provider_ = provider->core_;
  return provider;
}

std::shared_ptr<const Meter> MeterProvider::meter(const InstrumentationScope& scope) const {
  std::lock_guard lock(core_->mu);
  for (const auto& [known, meter] : core_->meters)
    if (known == scope) return meter;
  // The meter keeps core_ as a weak pointer; a strong one would form a cycle, since the core owns
  // its meters.
  auto meter = std::make_shared<const Meter>(core_, scope);
  core_->meters.emplace_back(scope, meter);
  return meter;
}

bool MeterProvider::has_readers() const noexcept { return core_->has_readers; }

std::vector<InstrumentData> InMemoryReader::collect() const {
  std::vector<InstrumentData> out;
  auto provider = provider_.lock();
  if (!provider) return out;
  std::vector<std::shared_ptr<detail::InstrumentCore>> instruments;
  {
    // Only the list is copied under this lock, so recording and building can go on during the
    // snapshots, and the results need not be of one instant.
    std::lock_guard lock(provider->mu);
    instruments = provider->instruments;
  }
  out.reserve(instruments.size());
  for (const auto& i : instruments) out.push_back(i->snapshot());
  return out;
}

std::optional<InstrumentData> InMemoryReader::find(std::string_view name) const {
  // Among instruments of the same name the first one built wins.
  for (auto& data : collect())
    if (data.name == name) return std::move(data);
  return std::nullopt;
}

namespace {

struct GlobalProvider {
  std::shared_mutex mu;
  std::shared_ptr<MeterProvider> provider = std::make_shared<MeterProvider>();
  std::atomic<bool> poisoned{false};
};

GlobalProvider& global() {
  // Lives to the process end: instruments may outlive statics.
  static GlobalProvider* g = platform::lifetime::keep_until_exit<GlobalProvider>();
  return *g;
}

}  // namespace

std::shared_ptr<MeterProvider> global_meter_provider() {
  GlobalProvider& g = global();
  if (g.poisoned.load(std::memory_order_acquire)) {
    log::dispatch_log(log::Level::Error, "vorn_telemetry::metrics",
                      "Failed to obtain read lock for meter provider, returning a no-op one");
    return std::make_shared<MeterProvider>();
  }
  std::shared_lock lock(g.mu);
  // The copy keeps the provider alive for the caller even if another is set meanwhile.
  return g.provider;
}

void set_global_meter_provider(std::shared_ptr<MeterProvider> provider) {
  GlobalProvider& g = global();
  std::unique_lock lock(g.mu);
  // Null brings back a provider without readers, so global_meter_provider has no null to return.
  g.provider = provider ? std::move(provider) : std::make_shared<MeterProvider>();
}

void set_provider_lock_poisoned_for_testing(bool poisoned) {
  // Leaves the mutex itself untouched; global_meter_provider tests this flag before it locks.
  global().poisoned.store(poisoned, std::memory_order_release);
}

}  // namespace vorn_base::telemetry::metrics
