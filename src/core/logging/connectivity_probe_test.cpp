#include "src/core/logging/connectivity_probe.h"

#include <gtest/gtest.h>

#include <vector>

namespace app_lib::core::logging::connectivity_probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Debounce, WholeSecondsSinceTheRecordedInstant) {
  DebounceRecord record;
  const platform::async::TimePoint t0{seconds(1000)};
  EXPECT_TRUE(debounce(record, t0, seconds(600)));
  EXPECT_FALSE(debounce(record, t0 + milliseconds(599'900), seconds(600)));
  EXPECT_EQ(record.at, t0);  // a refused call leaves the record
  EXPECT_TRUE(debounce(record, t0 + seconds(600), seconds(600)));
  EXPECT_EQ(record.at, t0 + seconds(600));
  EXPECT_FALSE(debounce(record, t0 + seconds(1199), seconds(600)));
}

TEST(ErrorChain, OutermostFirst) {
  const std::vector<std::string> causes = {"client error (Connect)", "tcp connect error: Connection refused"};
  EXPECT_EQ(error_chain("error sending request for url (https://x/health)", causes),
            "error sending request for url (https://x/health) -> client error (Connect) -> tcp connect error: "
            "Connection refused");
  EXPECT_EQ(error_chain("alone"), "alone");
}

}  // namespace
}  // namespace app_lib::core::logging::connectivity_probe
