// The reply line brellix reads from the application's socket after sending
// its mint request: whatever the peer writes, brellix must end with a result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "src/core/auth/brellix_helper_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = brellix::brellix_helper_client;
  // More than the reply bound is never read; keep the write within the
  // socket buffer so it cannot block.
  if (size > 2 * client::kMaxReplyBytes) size = 2 * client::kMaxReplyBytes;
  boost::asio::io_context io;
  client::Stream ours(io);
  client::Stream peer(io);
  boost::asio::local::connect_pair(ours, peer);
  boost::asio::write(peer, boost::asio::buffer(data, size));
  peer.shutdown(client::Stream::shutdown_send);
  std::optional<client::Result> result;
  boost::asio::co_spawn(io, client::exchange_mint_request(ours), [&](std::exception_ptr e, client::Result r) {
    if (e) std::abort();
    result = std::move(r);
  });
  io.run();
  if (!result) std::abort();
  if (*result && (result->value().size() > client::kMaxReplyBytes || !client::is_valid_utf8(result->value()))) {
    std::abort();
  }
  return 0;
}
