/*
 * Checks the instruments through an in-memory reader installed as the global meter provider: their
 * names, order and units, the labels of a measurement, the rounding of durations, and what happens
 * when the provider's lock is poisoned.
 */
#include "vorn-storage/src/local/immutable_store/instruments.h"

#include <gtest/gtest.h>

#include "vorn-base/src/test_util.h"

namespace {

using namespace vorn_storage::local::immutable_store;
using namespace std::chrono_literals;

class StoreInstrumentsTest : public ::testing::Test {
 protected:
  // Has to run before a test builds its instruments, because they bind to the provider installed
  // at that moment. TearDown removes it again so that later tests do not report to this reader.
  void SetUp() override { metrics::set_global_meter_provider(metrics::MeterProvider::with_readers({reader})); }
  void TearDown() override { metrics::set_global_meter_provider(nullptr); }
  std::shared_ptr<metrics::InMemoryReader> reader = std::make_shared<metrics::InMemoryReader>();
};

TEST_F(StoreInstrumentsTest, NamesKindsAndUnits) {
  const auto& p = ImmutableStoreInstrumentProvider::instance();
  EXPECT_EQ(p.scope_name("compaction_final_size"), "wyv.store.immutable.local.compaction_final_size");
  auto instruments = StoreInstruments::make_default();
  (void)instruments;
  // Nothing has been recorded yet; building the instruments is enough for the reader to list them.
  auto all = reader->collect();
  ASSERT_EQ(all.size(), 8u);
  const char* names[] = {"operation_duration",
                         "compaction_target_size",
                         "compaction_total_size",
                         "compaction_group_target_size",
                         "compaction_group_evicted_count",
                         "compaction_group_evicted_size",
                         "compaction_group_final_total_size",
                         "compaction_final_size"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(all[i].name, p.scope_name(names[i]));
    EXPECT_EQ(all[i].scope, "wyv.store.immutable.local");
    EXPECT_FALSE(all[i].description);
    // Only the histogram, at index 0, carries a unit.
    EXPECT_EQ(all[i].unit.has_value(), i == 0) << names[i];
  }
  EXPECT_EQ(all[0].kind, metrics::InstrumentKind::Histogram);
  EXPECT_EQ(all[0].unit, "milliseconds");
  EXPECT_EQ(all[0].bounds.size(), 16u);
  EXPECT_EQ(all[0].bounds.back(), 60000.0);
  EXPECT_EQ(all[4].kind, metrics::InstrumentKind::Counter);
  EXPECT_EQ(all[7].kind, metrics::InstrumentKind::Gauge);
}

TEST_F(StoreInstrumentsTest, LabelsOfAnOperationContext) {
  auto labels = ImmutableStoreInstrumentProvider::instance().get_labels_for_operation_context("evict");
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].key, "store");
  EXPECT_EQ(std::get<std::string_view>(labels[0].value), "local");
  EXPECT_EQ(labels[1].key, "context");
  EXPECT_EQ(std::get<std::string_view>(labels[1].value), "evict");
}

TEST_F(StoreInstrumentsTest, DurationsAreWholeMillisecondsWithTheOutcome) {
  auto instruments = StoreInstruments::make_default();
  // 1999900 microseconds are 1999.9 ms, which is recorded as 1999 and not rounded up to 2000.
  instruments.record_duration("obliterate", 1999900us, false);
  auto h = reader->find("wyv.store.immutable.local.operation_duration");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->points.size(), 1u);
  EXPECT_EQ(h->points[0].sum, 1999.0);
  const auto& attrs = h->points[0].attributes;
  ASSERT_EQ(attrs.size(), 3u);
  // Collected attributes hold their text as std::string, whereas the labels in the test above hold
  // a string_view.
  EXPECT_EQ(std::get<std::string>(attrs[1].second), "obliterate");
  EXPECT_EQ(attrs[2].first, "success");
  EXPECT_EQ(std::get<bool>(attrs[2].second), false);
}

TEST_F(StoreInstrumentsTest, APoisonedProviderLockStillBuildsInstrumentsThatReportNothing) {
  vorn_base::testing::LogCapture logs;
  metrics::set_provider_lock_poisoned_for_testing(true);
  auto instruments = StoreInstruments::make_default();
  // The lock is healthy again before the measurement, yet nothing is reported: instruments built
  // while it was poisoned stay without effect.
  metrics::set_provider_lock_poisoned_for_testing(false);
  instruments.record_duration("compact", 5ms, true);
  EXPECT_TRUE(reader->collect().empty());
  EXPECT_EQ(logs.records().size(), 8u);  // once per instrument built
}

}  // namespace
