// The reply side of one QUIC command stream. `PendingCommands` holds the
// commands waiting on the stream by command id (each stream numbers its
// commands from 1); `ReplyRouter` takes the stream's received pieces in any
// order, rebuilds the frames (chunking.h) and hands each reply to its
// command: the payload, or the failure its status selects. When the stream
// ends, `end` closes the table and fails every command still in it, so a
// command that registered is answered, failed, or refused at registration.
//
//   auto pending = std::make_shared<PendingCommands>();
//   auto [tx, rx] = platform::async::oneshot<Reply>();
//   auto id = pending->wait_for(std::move(tx));          // 1, 2, …
//   ReplyRouter router(pending, kSessionHeaderLen, kStorageMaxPayload);
//   auto ok = router.on_piece(offset, piece);            // error: the reader must end
//   router.end(ok ? std::nullopt : std::optional(ok.error()));
//
// The table's mutex is a leaf: no slot is sent to while it is held.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/async/channel.h"
#include "vorn-base/src/types.h"
#include "vorn-transport/src/quic/chunking.h"
#include "vorn-transport/src/quic/client_error.h"

namespace vorn_transport::quic {

inline constexpr std::string_view kReaderTarget = "vorn_transport::quic::response_reader";

using Reply = std::expected<vorn_base::types::Bytes, QuicClientError>;
using ReplySlot = platform::async::OneshotSender<Reply>;

class PendingCommands {
 public:
  // The command's id; Terminated once the stream's reader has ended.
  std::expected<uint32_t, QuicClientError> wait_for(ReplySlot slot);
  std::optional<ReplySlot> take(uint32_t command_id);
  bool closed() const;
  size_t size() const;
  // Marks the table closed and fails every waiting command with `failure`.
  void close(QuicClientError failure);

 private:
  mutable std::mutex mu_;
  uint32_t next_command_id_ = 1;                   // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::unordered_map<uint32_t, ReplySlot> slots_;  // guarded by mu_
};

class ReplyRouter {
 public:
  ReplyRouter(std::shared_ptr<PendingCommands> pending, size_t header_len, uint32_t max_payload);

  // Routes one received piece and answers the commands whose replies it
  // completed. An error ends the stream's reader: a refused header, a reply
  // with id 0 (InvalidResponse) or for no waiting command (UnexpectedCommand).
  std::expected<void, QuicClientError> on_piece(uint64_t offset, vorn_base::types::Bytes piece);

  // The reader ended with `outcome` (none: the stream finished or this side
  // closed the connection); the waiting commands get CrytpoError after a
  // cryptographic close, else Terminated.
  void end(const std::optional<QuicClientError>& outcome);

  const std::shared_ptr<PendingCommands>& pending() const { return pending_; }

 private:
  std::shared_ptr<PendingCommands> pending_;
  ParallelChunking chunking_;
  std::vector<QuicMessage> finished_;
};

}  // namespace vorn_transport::quic
