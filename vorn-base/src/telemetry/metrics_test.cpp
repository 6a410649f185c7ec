/*
 * Records through meters and instruments and checks what a reader collects, with quiet, working
 * and poisoned providers. The global provider is shared by the whole process, so the fixture
 * resets it after each test.
 */
#include "vorn-base/src/telemetry/metrics.h"

#include <gtest/gtest.h>

#include "vorn-base/src/test_util.h"

namespace {

using namespace vorn_base::telemetry::metrics;

class VornMetrics : public ::testing::Test {
 protected:
  void TearDown() override { set_global_meter_provider(nullptr); }
};

TEST_F(VornMetrics, AProviderWithoutReadersKeepsNothing) {
  MeterProvider quiet;
  auto counter = quiet.meter(InstrumentationScope{"s"})->u64_counter("s.c");
  counter.add(5);  // accepted, kept nowhere
  EXPECT_FALSE(quiet.has_readers());
}

TEST_F(VornMetrics, ReaderSeesSumsLastValuesAndBuckets) {
  auto reader = std::make_shared<InMemoryReader>();
  set_global_meter_provider(MeterProvider::with_readers({reader}));
  auto meter = global_meter_provider()->meter(InstrumentationScope{"scope"});
  // The same scope gives the same meter object, compared here by pointer.
  EXPECT_EQ(meter, global_meter_provider()->meter(InstrumentationScope{"scope"}));
  EXPECT_NE(meter, global_meter_provider()->meter(InstrumentationScope{"other"}));

  const Attribute a[] = {Attribute::text("store", "local"), Attribute::boolean("success", true)};
  const Attribute b[] = {Attribute::text("store", "local"), Attribute::boolean("success", false)};
  auto counter = meter->u64_counter("scope.count");
  counter.add(2, a);
  counter.add(3, a);
  counter.add(7, b);
  auto gauge = meter->u64_gauge("scope.size");
  gauge.record(10, a);
  gauge.record(4, a);
  auto hist = meter->f64_histogram("scope.ms", std::nullopt, "milliseconds", {10, 30});
  // A value equal to a bound belongs to the lower bucket: 0 and 10 fall in the first, 10.5 and 30
  // in the second, 31 in the third, hence {2, 2, 1}.
  for (double v : {0.0, 10.0, 10.5, 30.0, 31.0}) hist.record(v, a);

  auto c = reader->find("scope.count");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->points.size(), 2u);
  EXPECT_EQ(c->points[0].u64, 5u);
  EXPECT_EQ(c->points[1].u64, 7u);
  EXPECT_EQ(std::get<bool>(c->points[1].attributes[1].second), false);
  // The 4 replaces the 10; a counter would have shown 14.
  EXPECT_EQ(reader->find("scope.size")->points.at(0).u64, 4u);
  auto h = reader->find("scope.ms");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->unit, "milliseconds");
  EXPECT_EQ(h->points.at(0).count, 5u);
  EXPECT_EQ(h->points.at(0).bucket_counts, (std::vector<uint64_t>{2, 2, 1}));
}

TEST_F(VornMetrics, APoisonedLockYieldsAQuietProviderAndSaysSo) {
  auto reader = std::make_shared<InMemoryReader>();
  set_global_meter_provider(MeterProvider::with_readers({reader}));
  // Starts before the poisoned call, so that its one record is caught.
  vorn_base::testing::LogCapture logs;
  set_provider_lock_poisoned_for_testing(true);
  auto provider = global_meter_provider();
  // Mended before the checks, since a fatal one would leave the test with the flag still set.
  set_provider_lock_poisoned_for_testing(false);
  EXPECT_FALSE(provider->has_readers());
  provider->meter(InstrumentationScope{"x"})->u64_counter("x.c").add(1);
  // The counter came from the substitute provider, so the installed reader knows nothing of it.
  EXPECT_FALSE(reader->find("x.c"));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vorn_telemetry::metrics");
  EXPECT_EQ(records[0].message, "Failed to obtain read lock for meter provider, returning a no-op one");
}

}  // namespace
