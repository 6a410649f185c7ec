// Tests in this program make repositories in temporary folders and remove them
// when they end, often before the library's background store flush of their
// last command has run. That flush then fails, and the library keeps the
// failure for the next flush command in the process, which would make a later
// test's flush report an earlier test's folder. Each test therefore starts once
// every flush of the tests before it has ended, with their outcomes dropped.
#include <gtest/gtest.h>

#include "vorn/src/call/call.h"
#include "vorn/src/repository/repository.h"

namespace {

class DrainEarlierFlushes : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // Nothing pending means no repository command ran yet: leave the library's
    // runtime unstarted for the tests that count threads.
    auto pending = vorn::call::take_flush_outcomes();
    const bool any = !pending.empty();
    vorn::call::return_flush_outcomes(std::move(pending));
    if (any) (void)vorn::repository::flush_blocking({}, {}, {});
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DrainEarlierFlushes);
  return true;
}();

}  // namespace
