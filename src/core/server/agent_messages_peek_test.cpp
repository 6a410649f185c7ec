// The invalid-image peek over scripted upstream bodies: where reading stops,
// when the complaint counts, and that the rebuilt body still yields what the
// service sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "src/core/server/agent_messages_http.h"

namespace app_lib::core::server::agent_messages_route {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kComplaint = "The image data you provided does not represent a valid image";

// Yields its chunks in order (an error where one is scripted), then the end.
class ScriptedBody final : public UpstreamBody {
 public:
  explicit ScriptedBody(std::vector<std::expected<std::string, std::string>> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<std::expected<std::string, std::string>> next_chunk() override {
    ++reads_;
    if (next_ >= chunks_.size()) co_return std::string();
    co_return chunks_[next_++];
  }
  // Every call, the one that found the end included.
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::expected<std::string, std::string>> chunks_;
  std::size_t next_ = 0;
  std::size_t reads_ = 0;
};

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// Everything the rebuilt body yields up to its end or its first error.
asio::awaitable<std::string> drain(std::shared_ptr<UpstreamBody> body) {
  std::string all;
  for (;;) {
    auto chunk = co_await body->next_chunk();
    if (!chunk || chunk->empty()) co_return all;
    all += *chunk;
  }
}

std::string complaint_padded_to(std::size_t size) {
  std::string text(kComplaint);
  text.resize(size, 'x');
  return text;
}

struct PeekCase {
  const char* name;
  std::vector<std::expected<std::string, std::string>> chunks;
  bool refused;
  std::string handed_on;          // what the rebuilt body yields
  std::size_t reads_during_peek;  // chunks taken from the service's body by the peek itself
};

void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }

std::vector<PeekCase> peek_cases() {
  const std::string over_first = complaint_padded_to(40'000);
  const std::string over_second(25'537, 'y');  // 65,537 with the first
  const std::string exact_first = complaint_padded_to(32'768);
  const std::string exact_second(32'768, 'z');  // 65,536 with the first
  const std::string one_over_second(32'769, 'z');
  const std::string invalid = "\xff" + std::string(kComplaint);
  return {
      {"small_complaint", {std::string(kComplaint)}, true, std::string(kComplaint), 2},
      {"no_complaint", {std::string("{\"error\":\"bad request\"}")}, false, "{\"error\":\"bad request\"}", 2},
      {"over_the_limit_with_the_text_early",
       {over_first, over_second, std::string("tail")},
       false,
       over_first + over_second + "tail",
       2},
      {"exactly_the_limit_in_two_chunks", {exact_first, exact_second}, true, exact_first + exact_second, 3},
      {"one_byte_over_the_limit_in_two_chunks",
       {exact_first, one_over_second, std::string("tail")},
       false,
       exact_first + one_over_second + "tail",
       2},
      {"invalid_utf8", {invalid}, false, invalid, 2},
      {"read_error_ends_the_body",
       {std::string(kComplaint), std::unexpected(std::string("connection reset")), std::string("never")},
       true,
       std::string(kComplaint),
       2},
  };
}

class Peek : public testing::TestWithParam<PeekCase> {};

TEST_P(Peek, FlagsTheComplaintAndHandsOnTheBody) {
  const PeekCase& c = GetParam();
  auto body = std::make_shared<ScriptedBody>(c.chunks);
  UpstreamResponse response;
  response.status = 400;
  response.headers = {{"content-type", "application/json"}};
  response.body = body;
  const UpstreamAuth auth = UpstreamAuth::pass_through("token");
  auto peeked = run(peek_invalid_image(std::move(response), auth));
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->image_refused, c.refused);
  EXPECT_EQ(body->reads(), c.reads_during_peek);
  EXPECT_EQ(peeked->response.status, 400);
  ASSERT_EQ(peeked->response.headers.size(), 1u);
  EXPECT_EQ(peeked->response.headers[0].value, "application/json");
  const std::string handed_on = run(drain(peeked->response.body));
  EXPECT_EQ(handed_on.size(), c.handed_on.size());
  EXPECT_TRUE(handed_on == c.handed_on);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Peek, testing::ValuesIn(peek_cases()),
                         [](const testing::TestParamInfo<PeekCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_lib::core::server::agent_messages_route
