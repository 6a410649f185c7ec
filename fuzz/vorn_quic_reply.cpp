// Replies of the QUIC storage protocol as the client reads them: the bytes
// after the first are a stream of reply frames; the first byte seeds how the
// stream is cut into pieces and in which order they arrive. Whatever the
// order, the frames that complete are the same as when the stream arrives
// whole; the reply router then hands them to eight waiting commands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "vorn-transport/src/quic/chunking.h"
#include "vorn-transport/src/quic/response_reader.h"

namespace {

using vorn_base::types::Bytes;
using vorn_transport::quic::QuicMessage;

std::vector<std::tuple<uint32_t, bool, uint32_t, std::string>> normal(const std::vector<QuicMessage>& messages) {
  std::vector<std::tuple<uint32_t, bool, uint32_t, std::string>> out;
  for (const auto& m : messages) {
    std::string payload = m.payload ? std::string(m.payload->begin(), m.payload->end()) : std::string();
    out.emplace_back(m.header.command_id, m.header.error, m.header.size_or_status, std::move(payload));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_transport::quic;
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  // A small maximum payload, so that refused headers are reachable.
  const uint32_t max_payload = 4096;

  ParallelChunking whole(kSessionHeaderLen, max_payload);
  std::vector<QuicMessage> whole_done;
  bool whole_ok = stream.empty() || whole.push(0, Bytes::copy_from(stream), whole_done).has_value();

  std::vector<std::pair<uint64_t, Bytes>> pieces;
  for (size_t from = 0; from < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t len = 1 + (seed >> 16) % 23;
    len = std::min(len, stream.size() - from);
    pieces.emplace_back(from, Bytes::copy_from(stream.subspan(from, len)));
    from += len;
  }
  for (size_t i = pieces.size(); i > 1; --i) {
    seed = seed * 1103515245u + 12345u;
    std::swap(pieces[i - 1], pieces[(seed >> 16) % i]);
  }
  ParallelChunking cut(kSessionHeaderLen, max_payload);
  std::vector<QuicMessage> cut_done;
  bool cut_ok = true;
  for (auto& [offset, piece] : pieces) {
    if (!cut.push(offset, piece, cut_done)) {
      cut_ok = false;
      break;
    }
  }
  if (whole_ok && cut_ok && normal(whole_done) != normal(cut_done)) std::abort();
  if (whole_ok != cut_ok && whole_ok) std::abort();

  auto pending = std::make_shared<PendingCommands>();
  std::vector<platform::async::OneshotReceiver<Reply>> waiting;
  for (int i = 0; i < 8; ++i) {
    auto [tx, rx] = platform::async::oneshot<Reply>();
    if (!pending->wait_for(std::move(tx))) std::abort();
    waiting.push_back(std::move(rx));
  }
  ReplyRouter router(pending, kSessionHeaderLen, max_payload);
  std::optional<QuicClientError> outcome;
  for (auto& [offset, piece] : pieces) {
    auto routed = router.on_piece(offset, piece);
    if (!routed) {
      outcome = routed.error();
      break;
    }
  }
  router.end(outcome);
  for (auto& rx : waiting)
    if (!rx.try_recv()) std::abort();
  return 0;
}
