/*
 * Checks the log macro and the direct dispatch call against the process-wide sink and filter.
 * `LogCapture` installs itself as the sink and keeps what arrives, so the tests can compare level,
 * target and formatted text. Since sink and filter are shared by the whole process, a test that
 * changes the filter has to restore it for the tests that follow.
 */
#include "vorn-base/src/log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vorn-base/src/test_util.h"

namespace {

using vorn_base::log::Level;

// Declared before any capture in a test, so it is destroyed last, and it also runs when an ASSERT
// returns early.
struct FilterReset {
  ~FilterReset() { vorn_base::log::set_filter(Level::Trace); }
};

TEST(VornLog, RecordsReachTheSinkWithLevelAndTarget) {
  vorn_base::testing::LogCapture capture;
  VORN_LOG(Level::Warn, "vorn_base::fs::lock", "waited {} seconds", 5);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vorn_base::fs::lock");
  EXPECT_EQ(records[0].message, "waited 5 seconds");
}

TEST(VornLog, RecordsBelowTheFilterAreNeitherFormattedNorDispatched) {
  FilterReset reset;
  vorn_base::testing::LogCapture capture;
  vorn_base::log::set_filter(Level::Warn);
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // The macro places `count()` inside its level check, so a filtered record never evaluates its
  // arguments.
  VORN_LOG(Level::Info, "t", "{}", count());
  EXPECT_EQ(formatted, 0);
  VORN_LOG(Level::Error, "t", "{}", count());
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "1");
}

// A capture set up over another sink hands every record on to it and puts
// it back when it ends; one with a level lets that level through meanwhile.
TEST(VornLog, ACaptureHandsRecordsOnAndPutsTheSinkItReplacedBack) {
  FilterReset reset;
  vorn_base::log::set_filter(Level::Info);
  vorn_base::testing::LogCapture outer;
  {
    vorn_base::testing::LogCapture inner(Level::Debug);
    VORN_LOG(Level::Debug, "t", "while both listen");
    ASSERT_EQ(inner.records().size(), 1u);
    EXPECT_EQ(inner.records()[0].message, "while both listen");
  }
  EXPECT_EQ(vorn_base::log::filter(), Level::Info);
  VORN_LOG(Level::Debug, "t", "filtered again");
  VORN_LOG(Level::Warn, "t", "after the inner one");
  // Debug lies below Info, so the first record got through only while the inner capture had
  // lowered the filter.
  const auto records = outer.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "while both listen");
  EXPECT_EQ(records[1].message, "after the inner one");
}

TEST(VornLog, WithoutSinkRecordsAreDropped) {
  vorn_base::log::set_sink(nullptr);
  vorn_base::log::dispatch_log(Level::Error, "t", "nobody listens");  // must simply return
  SUCCEED();
}

}  // namespace
