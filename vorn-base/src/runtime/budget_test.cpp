/*
 * Pins down how thread requests become shares, and how the environment's texts become requests.
 * The first tests feed tables of inputs to the parsing and sharing functions; others set variables
 * through an override object and read the results back. Where a figure depends on the machine, the
 * tests compare against a bound or another function's answer instead of a fixed number.
 */
#include "vorn-base/src/runtime/budget.h"

#include <gtest/gtest.h>

#include "tests/support/env_override.h"

namespace {

using namespace vorn_base::runtime::budget;

TEST(VornThreadBudget, SharesForLimits) {
  // Where the limit is at least 8 and below the sum of the requests, the wanted shares add up to
  // it exactly: 3+2+2+5 = 12 and 7+3+3+7 = 20. The SIZE_MAX row guards the summing: in wrapping
  // arithmetic SIZE_MAX+3+2+2 is 6, which would seem to fit under 100.
  struct Case {
    Shares requests;
    std::optional<size_t> limit;
    Shares want;
  } cases[] = {
      {{8, 3, 2, 16}, 12, {3, 2, 2, 5}},  {{8, 3, 2, 8}, 20, {7, 3, 3, 7}},
      {{6, 3, 2, 6}, 15, {5, 2, 3, 5}},   {{8, 3, 2, 8}, 6, {2, 2, 2, 2}},  // below 8 the limit cannot be met
      {{8, 3, 2, 16}, 40, {8, 3, 2, 16}}, {{8, 3, 2, 16}, std::nullopt, {8, 3, 2, 16}},
      {{8, 3, 2, 16}, 29, {8, 3, 2, 16}},                                             // exactly the sum
      {{4, 3, 2, 4}, 8, {2, 2, 2, 2}},    {{SIZE_MAX, 3, 2, 2}, 100, {94, 2, 2, 2}},  // huge requests do not overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_budget(c.requests, c.limit), c.want)
        << c.requests[0] << "," << c.requests[1] << "," << c.requests[2] << "," << c.requests[3] << " limit "
        << c.limit.value_or(0);
  }
}

// Blanks around a number are refused here, while the pool's own parser tested below trims them.
TEST(VornThreadBudget, CountParsing) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<size_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"12", 12},
      {"+12", 12},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_count(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(VornThreadBudget, EnvironmentRequestsAndLimit) {
  test_support::EnvOverride env("VORN_MAX_THREADS", "12");
  env.set("VORN_NET_THREADS", "1").set("VORN_IO_POOL_THREADS", "16");
  Shares r = requests_from_environment();
  EXPECT_EQ(r[CoreBlocking], 3u);
  EXPECT_EQ(r[NetWorkers], 1u);
  EXPECT_EQ(r[IoPool], 16u);
  // Depends on the machine, so only a lower bound is fixed.
  EXPECT_GE(r[CoreWorkers], 2u);
  EXPECT_EQ(thread_budget(), compute_budget(r, 12));

  // The leading blank makes this no count, so no limit applies and the budget equals the requests.
  env.set("VORN_MAX_THREADS", " 12").set("VORN_IO_POOL_THREADS", "1");
  EXPECT_EQ(requests_from_environment()[IoPool], 2u);  // the pool asks for at least 2
  EXPECT_EQ(thread_budget(), requests_from_environment());
}

TEST(VornPoolSize, Parsing) {
  const std::string ceiling = "VORN_IO_POOL_THREADS of 129 exceeds the 128-thread ceiling";
  const std::string zero = "VORN_IO_POOL_THREADS must be at least 1; a pool of 0 threads runs nothing";
  // Quotes the raw text untrimmed, so a value of three blanks appears as three blanks in the
  // message.
  auto unsupported = [](std::string raw, std::string reason) {
    return "unsupported VORN_IO_POOL_THREADS \"" + raw + "\": " + reason + " (expected a whole number of threads)";
  };
  struct Case {
    std::string raw;
    std::expected<size_t, std::string> want;
  } cases[] = {
      {" 8 ", 8},
      {"+8", 8},
      {"128", 128},
      {"1", 1},
      {"\u00A08\u2003", 8},  // Unicode white space is trimmed too
      {"129", std::unexpected(ceiling)},
      {"0", std::unexpected(zero)},
      {"+0", std::unexpected(zero)},
      {"abc", std::unexpected(unsupported("abc", "invalid digit found in string"))},
      {"", std::unexpected(unsupported("", "cannot parse integer from empty string"))},
      {"   ", std::unexpected(unsupported("   ", "cannot parse integer from empty string"))},
      {"+", std::unexpected(unsupported("+", "invalid digit found in string"))},
      {"-1", std::unexpected(unsupported("-1", "invalid digit found in string"))},
      {"99999999999999999999999",
       std::unexpected(unsupported("99999999999999999999999", "number too large to fit in target type"))},
  };
  // Compares the value or the full error text, so rewording a message breaks these rows.
  for (const Case& c : cases) EXPECT_EQ(parse_pool_threads(c.raw), c.want) << c.raw;
}

TEST(VornPoolSize, DefaultIsTwicetheProcessorsUpTo16) {
  auto n = available_parallelism();
  ASSERT_TRUE(n.has_value());
  // With 4 processors this is 8; from 8 processors on it stays at 16.
  EXPECT_EQ(default_max_threads(), std::min<size_t>(*n * 2, 16));
}

TEST(VornPoolSize, UnsetOrValidValueIsTakenSilently) {
  test_support::EnvOverride env("VORN_IO_POOL_THREADS", std::nullopt);
  EXPECT_EQ(requested_max_threads(), default_max_threads());
  env.set("VORN_IO_POOL_THREADS", " 7");
  EXPECT_EQ(requested_max_threads(), 7u);
}

}  // namespace
