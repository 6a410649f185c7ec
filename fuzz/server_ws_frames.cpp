// The relay's WebSocket frame reader: frames from either peer (the first byte
// picks the role that reads them), with small limits so that both limit
// errors are reachable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "src/core/server/ws_codec.h"

namespace {

namespace asio = boost::asio;
namespace wc = app_lib::core::server::ws_codec;

// Hands out the input in small pieces, then the end of the stream.
class MemoryTransport final : public wc::Transport {
 public:
  // Takes over the whole input up front; pos_ then marks how much of it read_some has handed out.
  explicit MemoryTransport(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer into) override {
    if (pos_ == bytes_.size()) co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
    // At most seven bytes go out per read, so a frame header or payload is usually split: 20 bytes
    // arrive as 7, 7 and 6. The reader has to join the pieces itself.
    std::size_t n = std::min({into.size(), bytes_.size() - pos_, std::size_t{7}});
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return std::pair{boost::system::error_code(), n};
  }
  // Reports success and drops the bytes, so writing never fails and never feeds back into
  // read_some.
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer>) override {
    co_return boost::system::error_code();
  }
  asio::awaitable<void> shutdown() override { co_return; }
  void close() override {}

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// The shared pointer is taken by value so that the detached coroutine keeps the socket alive
// across its suspensions.
asio::awaitable<void> read_all_frames(std::shared_ptr<wc::WebSocket> ws) {
  for (int i = 0; i < 10'000; ++i) {
    auto got = co_await ws->read();
    // Stops on a read error and also on a successful read that holds no message.
    if (!got || !*got) co_return;
    const wc::Message& m = **got;
    if (m.kind == wc::Kind::close && m.close && !wc::valid_close_code(m.close->code)) std::abort();
    // The bound repeats max_message from the limits set below; change the two together.
    if (m.payload.size() > 4096) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto role = (data[0] & 1) != 0 ? wc::Role::client : wc::Role::server;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // With frames held to 1024 bytes, the 4096-byte message limit is passed only by fragments: four
  // full ones just fit, and one more byte is too many.
  auto ws = std::make_shared<wc::WebSocket>(std::make_shared<MemoryTransport>(std::move(bytes)), role,
                                            wc::Limits{.max_message = 4096, .max_frame = 1024, .write_buffer = 64});
  asio::io_context io;
  asio::co_spawn(io, read_all_frames(ws), asio::detached);
  io.run();
  return 0;
}
