// The result assertions of tests/support/expected.h: what they print when a
// result holds an error.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/async/errors.h"
#include "tests/support/expected.h"

namespace {

enum class Code { busy, gone };
// Stands in the namespace of Code, so that a template in a header included above can find it by
// argument-dependent lookup.
std::string_view to_string(Code c) { return c == Code::busy ? "busy" : "gone"; }

struct WithText {
  std::string to_string() const { return "store is read-only"; }
};

// Has neither a to_string of its own nor one beside it, for the case where the error has no text
// to offer.
struct Plain {
  int value = 7;
};

TEST(ResultAssertions, PassOnAValue) {
  std::expected<int, std::string> r = 3;
  EXPECT_TRUE(test_support::IsOk("r", r));
  EXPECT_OK(r);
  // A void result has no value to look at: holding no error is all that counts.
  ASSERT_OK(std::expected<void, Code>());
}

TEST(ResultAssertions, PrintTheExpressionAndTheError) {
  struct Case {
    std::string_view name;
    ::testing::AssertionResult got;
    std::string want;
  };
  // The first argument of IsOk is the expression's text and opens the message: "load()" with the
  // error "no such key" gives "load() failed: no such key". The messages are made while this array
  // is built, so the loop below reads them after the results themselves are gone.
  const Case cases[] = {
      {"text", test_support::IsOk("load()", std::expected<int, std::string>(std::unexpected("no such key"))),
       "load() failed: no such key"},
      {"enum beside its to_string", test_support::IsOk("r", std::expected<int, Code>(std::unexpected(Code::gone))),
       "r failed: gone"},
      {"own to_string", test_support::IsOk("r", std::expected<void, WithText>(std::unexpected(WithText{}))),
       "r failed: store is read-only"},
      {"join failure",
       test_support::IsOk("joined",
                          std::expected<int, platform::async::JoinError>(std::unexpected(
                              platform::async::JoinError{platform::async::JoinError::Kind::Failed, "worker threw"}))),
       "joined failed: worker threw"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.got) << c.name;
    EXPECT_EQ(std::string(c.got.message()), c.want) << c.name;
  }
  // Without a text of its own the error is printed as GoogleTest prints values.
  auto plain = test_support::IsOk("r", std::expected<int, Plain>(std::unexpected(Plain{})));
  // Only the start is compared: GoogleTest prints a type without a printer as a dump of its bytes,
  // which is not a text to pin down here.
  EXPECT_THAT(std::string(plain.message()), ::testing::StartsWith("r failed: "));
}

TEST(ResultAssertions, FailTheTestWithTheError) {
  // One failure of the right kind is expected from either macro: EXPECT_OK lets the test go on,
  // ASSERT_OK ends the function. The result is built inside the statement because
  // EXPECT_FATAL_FAILURE runs it in a static function, where locals of this test cannot be used.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK((std::expected<int, std::string>(std::unexpected("disk full")))), "disk full");
  EXPECT_FATAL_FAILURE(ASSERT_OK((std::expected<int, std::string>(std::unexpected("disk full")))), "disk full");
}

}  // namespace
