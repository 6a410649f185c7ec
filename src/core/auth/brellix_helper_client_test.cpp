/*
 * Tests the client's rules for arguments and socket paths with no listener running. One table
 * feeds validate_endpoint, a short list of byte strings feeds is_valid_utf8, and the remaining
 * tests drive the whole coroutine through run(). Each run() call builds its own io_context, so the
 * tests share no state and can run in any order.
 */
#include "src/core/auth/brellix_helper_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace brellix::brellix_helper_client {
namespace {

using Code = BrellixHelperClientErrorCode;

// PrintTo makes gtest show the case name in failure messages instead of the struct's raw bytes.
struct EndpointCase {
  const char* name;
  std::string path;
  bool ok;
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }
};

class EndpointRules : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointRules, AcceptsOrRejects) {
  const auto& c = GetParam();
  auto r = validate_endpoint(c.path);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.path) << "the raw path is connected to unchanged";
  } else {
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Code::InvalidEndpoint);
  }
}

// A trailing "/" or "/." after the socket name is accepted, while ".." is refused wherever the
// name itself is right. The lambda turns each row's name into the test name, so a new row needs a
// unique one made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EndpointRules,
                         testing::Values(EndpointCase{"plain", "/run/user/1/q/brellix.sock", true},
                                         EndpointCase{"dot_component", "/tmp/./brellix.sock", true},
                                         EndpointCase{"trailing_slash", "/tmp/brellix.sock/", true},
                                         EndpointCase{"trailing_dot", "/tmp/brellix.sock/.", true},
                                         EndpointCase{"double_inner_slash", "/tmp//brellix.sock", true},
                                         EndpointCase{"empty", "", false}, EndpointCase{"blank", " \t", false},
                                         EndpointCase{"unicode_blank_only", "\u3000\u00a0", false},
                                         EndpointCase{"relative", "tmp/brellix.sock", false},
                                         EndpointCase{"leading_blank", " /tmp/brellix.sock", false},
                                         EndpointCase{"trailing_blank", "/tmp/brellix.sock ", false},
                                         EndpointCase{"trailing_line_feed", "/tmp/brellix.sock\n", false},
                                         EndpointCase{"c1_control", "/tmp/\u0085x/brellix.sock", false},
                                         EndpointCase{"del", "/tmp/\x7f/brellix.sock", false},
                                         EndpointCase{"scheme", "/file://tmp/brellix.sock", false},
                                         EndpointCase{"two_slashes", "//tmp/brellix.sock", false},
                                         EndpointCase{"two_backslashes", "\\\\tmp/brellix.sock", false},
                                         EndpointCase{"slash_backslash", "/\\tmp/brellix.sock", false},
                                         EndpointCase{"dot_dot", "/tmp/../brellix.sock", false},
                                         EndpointCase{"other_name", "/tmp/other.sock", false},
                                         EndpointCase{"name_as_prefix", "/tmp/brellix.sock.bak", false},
                                         EndpointCase{"root", "/", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bad strings are, in order: a byte that cannot start a sequence, a lead byte with nothing
// after it, an overlong form of "/", the surrogate U+D800, U+110000 just past the last code point,
// and a continuation byte with no lead.
TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

// io.run() returns once the coroutine has finished, so fut.get() finds its result ready and does
// not block.
Result run(std::vector<std::string> args) {
  boost::asio::io_context io(1);
  auto fut = boost::asio::co_spawn(io, run_brellix_helper_client(std::move(args)), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(RunClient, ArgumentRules) {
  EXPECT_EQ(run({}).error(), Code::InvalidArgs);
  // Both paths satisfy the endpoint rules, so only their number can cause this refusal.
  EXPECT_EQ(run({"/tmp/brellix.sock", "/tmp/brellix.sock"}).error(), Code::InvalidArgs);
  // A bad UTF-8 argument wins over the count and the endpoint rules.
  EXPECT_EQ(run({"\xff", "x"}).error(), Code::InvalidArgs);
  EXPECT_EQ(run({"relative"}).error(), Code::InvalidEndpoint);
}

TEST(RunClient, UnaddressablePathFailsToConnect) {
  // 1 + 90 + 13 = 104 bytes, one more than kMaxSocketPathBytes. The shape is valid, so the length
  // shows up as ConnectFailed and not as InvalidEndpoint.
  std::string path = "/" + std::string(90, 'a') + "/brellix.sock";  // 104 bytes
  ASSERT_EQ(path.size(), 104u);
  EXPECT_EQ(run({path}).error(), Code::ConnectFailed);
}

TEST(RunClient, NothingListeningFailsToConnect) {
  EXPECT_EQ(run({"/nonexistent-dir-for-brellix/brellix.sock"}).error(), Code::ConnectFailed);
}

}  // namespace
}  // namespace brellix::brellix_helper_client
