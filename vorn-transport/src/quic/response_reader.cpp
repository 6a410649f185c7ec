/*
 * Pairs replies arriving on a command stream with the callers waiting for them. A slot leaves the
 * table either through `take`, once its reply is complete, or through `close`, so no caller is
 * answered twice.
 */
#include "vorn-transport/src/quic/response_reader.h"

#include <fmt/format.h>

#include "vorn-base/src/log.h"

namespace vorn_transport::quic {

namespace {
using vorn_base::log::Level;
using vorn_base::types::Bytes;
}  // namespace

std::expected<uint32_t, QuicClientError> PendingCommands::wait_for(ReplySlot slot) {
  std::lock_guard lock(mu_);
  uint32_t id = next_command_id_++;
  // Checked under the lock that `close` also takes: a slot is either refused here or stored in
  // time for `close` to fail it.
  if (closed_) return std::unexpected(QuicClientError::Kind::Terminated);
  slots_.insert_or_assign(id, std::move(slot));
  return id;
}

std::optional<ReplySlot> PendingCommands::take(uint32_t command_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(command_id);
  // Covers an id that was never given out as well as one already answered.
  if (it == slots_.end()) return std::nullopt;
  ReplySlot slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

bool PendingCommands::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t PendingCommands::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void PendingCommands::close(QuicClientError failure) {
  std::unordered_map<uint32_t, ReplySlot> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(slots_);
  }
  for (auto& [id, slot] : left) (void)slot.send(std::unexpected(failure));
}

ReplyRouter::ReplyRouter(std::shared_ptr<PendingCommands> pending, size_t header_len, uint32_t max_payload)
    : pending_(std::move(pending)), chunking_(header_len, max_payload) {}

std::expected<void, QuicClientError> ReplyRouter::on_piece(uint64_t offset, Bytes piece) {
  auto pushed = chunking_.push(offset, std::move(piece), finished_);
  if (!pushed) {
    VORN_LOG(Level::Warn, kReaderTarget, "Bad header: {}", pushed.error().debug());
    // Messages completed ahead of the bad header are dropped; their commands stay in the table
    // until `end` fails them.
    finished_.clear();
    return std::unexpected(QuicClientError::invalid_response(pushed.error()));
  }
  std::vector<QuicMessage> ready;
  // Emptied before routing, so an early return leaves nothing for a later call. If the second of
  // three replies is refused, the first is already answered and the third is dropped.
  ready.swap(finished_);
  for (auto& message : ready) {
    const CommandHeader& header = message.header;
    if (header.command_id == 0) return std::unexpected(QuicClientError::invalid_response(header));
    auto slot = pending_->take(header.command_id);
    if (!slot) return std::unexpected(QuicClientError::unexpected_command(header));
    Reply reply = header.error ? Reply(std::unexpected(status_error(header.size_or_status)))
                               : Reply(message.payload ? std::move(*message.payload) : Bytes());
    // An undeliverable reply concerns one command only, so it is logged and routing goes on.
    auto sent = slot->send(std::move(reply));
    if (!sent) VORN_LOG(Level::Detail, kReaderTarget, "Failed to transfer QUIC command result back to reader");
  }
  return {};
}

void ReplyRouter::end(const std::optional<QuicClientError>& outcome) {
  bool crypto = outcome && outcome->kind() == QuicClientError::Kind::CrytpoError;
  pending_->close(crypto ? QuicClientError::Kind::CrytpoError : QuicClientError::Kind::Terminated);
}

}  // namespace vorn_transport::quic
