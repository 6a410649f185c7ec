/*
 * Reports one revision as a series of events: it finds the revision's address, loads its state,
 * sends the revision event and its metadata, then walks the delta block record by record. A delta
 * record names its node by id only, so each one is looked up in a tree, the parent's for a Delete
 * and the revision's own otherwise. Events go out as the walk proceeds, so a failure halfway
 * leaves the earlier ones sent. Some failures are returned as InfoError, while others only leave
 * part of the report out.
 */
#include "vorn-revision/src/revision/info.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/change/change.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/event/metadata.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/revision/reported_metadata.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::revision::info {

namespace {

using change::FileAction;
using repository::context::SharedContext;
using state::SharedState;
using state::State;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;
using vorn_error_set::ext::forward_error_at;
using vorn_error_set::location::Location;

// Nothing separates the records in the block, so this stride alone decides where each one begins.
constexpr size_t kRecordSize = 12;
constexpr uint8_t kModifiedBit = 0x1;
constexpr uint8_t kMergedBit = 0x2;

template <class E>
InfoError passed_on(E&& error) {
  return forward_error_at<InfoError>(std::forward<E>(error), Location::caller());
}

struct DeltaRecord {
  uint32_t node = 0;
  uint16_t action = 0;
  uint8_t flags = 0;
};

// Reads little-endian fields at fixed offsets: node at 0 to 3, action at 8 and 9, flags at 10. The
// caller must have checked that kRecordSize bytes remain from `at`. Node bytes 2C 01 00 00 give 44
// + 256 = 300.
DeltaRecord record_at(std::span<const uint8_t> bytes, size_t at) {
  DeltaRecord r;
  r.node = static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  r.action = static_cast<uint16_t>(bytes[at + 8] | bytes[at + 9] << 8);
  r.flags = bytes[at + 10];
  return r;
}

// Add, Delete, Move and Copy keep their value; Keep, Graft and anything unknown read as 0.
uint32_t reported_action(uint16_t action) {
  return action >= static_cast<uint16_t>(FileAction::Add) && action <= static_cast<uint16_t>(FileAction::Copy) ? action
                                                                                                               : 0;
}

// `state` is held by reference while the load is suspended, so the caller's handle must outlive
// the await.
boost::asio::awaitable<std::expected<SharedState, InfoError>> load_parent(SharedContext context,
                                                                          const SharedState& state) {
  auto loading = State::deserialize(std::move(context), state->parent_self());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(passed_on(std::move(loaded).error()));
  co_return std::move(*loaded);
}

// The file metadata events of one node; an unreadable blob is skipped.
boost::asio::awaitable<std::expected<void, InfoError>> send_file_metadata(SharedContext context, SharedState holder,
                                                                          uint32_t node) {
  // A file metadata block covers 512 nodes: the high bits choose the block, the low nine the slot.
  // Node 1027 is slot 3 of block 2.
  auto loading = holder->block_file_metadata(node >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(passed_on(std::move(block).error()));
  const Hash address = (*block)->node(node & 0x1ff).metadata;
  // A zero address means the node has no metadata recorded, which is a success that sends nothing.
  if (address.is_zero()) co_return std::expected<void, InfoError>{};
  auto reading = metadata::Metadata::deserialize(address, context);
  auto read = co_await std::move(reading);
  if (read) event::metadata::send(read->bytes());
  co_return std::expected<void, InfoError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, InfoError>> info(SharedContext context, std::optional<std::string> revision,
                                                            bool delta, bool metadata) {
  // An empty specifier becomes none, so both take the current anchor below and neither reaches
  // resolve.
  if (revision && revision->empty()) revision.reset();
  Hash address;
  if (revision) {
    const auto command = runtime::execution_context();
    auto resolving = resolve(context, *revision, command->global_args.search_location());
    auto resolved = co_await std::move(resolving);
    if (!resolved)
      co_return std::unexpected(forward_error_any<InfoError>(std::move(resolved).error(), "invalid revision"));
    address = *resolved;
  } else {
    auto anchoring = instance::load_current_anchor(context);
    auto anchor = co_await std::move(anchoring);
    if (!anchor) {
      co_return std::unexpected(
          forward_error_any<InfoError>(std::move(anchor).error(), "deserializing current anchor"));
    }
    address = anchor->first;
  }
  auto loading = State::deserialize(context, address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(passed_on(std::move(loaded).error()));
  const SharedState state = std::move(*loaded);

  // Sent before metadata and delta are read, so the receiver knows the revision even if a later
  // step fails.
  event::VornEvent::make<162>(event::VornRevisionInfoEventData{event::Id16{context->repository_id.bytes},
                                                               state->revision(), state->revision_number(),
                                                               state->parent_self(), state->parent_other()})
      .send();
  auto reporting = reported_metadata(state->metadata_hash(), context);
  auto revision_metadata = co_await std::move(reporting);
  // Revision metadata that cannot be read is left out of the report and does not fail the command.
  if (revision_metadata) event::metadata::send(revision_metadata->bytes());
  // `metadata` alone also goes on, because file metadata is sent record by record along the delta.
  if (!delta && !metadata) co_return std::expected<void, InfoError>{};

  auto reading = state->delta_block(context);
  auto block = co_await std::move(reading);
  if (!block) co_return std::expected<void, InfoError>{};
  const std::span<const uint8_t> bytes = block->span();

  // Empty until a Delete or Move needs it, then kept for the records that follow. A failed load
  // for a Move leaves it empty, so the next Move or Delete tries again.
  std::optional<SharedState> parent;
  // The test asks for a whole record, so a shorter tail is ignored: 61 bytes give records at 0,
  // 12, 24, 36 and 48, and 60 + 12 is past the end.
  for (size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    const DeltaRecord record = record_at(bytes, at);
    const bool is_delete = record.action == static_cast<uint16_t>(FileAction::Delete);
    const bool is_move = record.action == static_cast<uint16_t>(FileAction::Move);
    if (!parent && is_delete) {
      // A deleted node can only be described from the parent, so failing to load it ends the
      // command.
      auto loading_parent = load_parent(context, state);
      auto found = co_await std::move(loading_parent);
      if (!found) co_return std::unexpected(std::move(found).error());
      parent = std::move(*found);
    } else if (!parent && is_move) {
      // For a Move the parent supplies just the old path, so a failed load is logged and the
      // record is still reported.
      auto loading_parent = load_parent(context, state);
      auto found = co_await std::move(loading_parent);
      if (found) {
        parent = std::move(*found);
      } else {
        VORN_LOG(Level::Detail, kLogTarget, "Failed to deserialize parent state for move source: {}",
                 found.error().to_string());
      }
    }

    if (is_delete && !parent) co_return std::unexpected(InfoError::internal("deserializing state"));
    // The same id can name different files in the two trees, so a deleted node looked up in
    // `state` could yield another file's path.
    const SharedState holder = is_delete ? *parent : state;
    event::VornRevisionInfoDeltaEventData payload;
    auto naming = holder->node_path(context, record.node);
    auto path = co_await std::move(naming);
    if (!path) co_return std::unexpected(passed_on(std::move(path).error()));
    auto reading_node = holder->node(context, record.node);
    auto node = co_await std::move(reading_node);
    if (!node) co_return std::unexpected(passed_on(std::move(node).error()));
    payload.f0 = interface::VornString::from_bytes(*path);
    // The parent's node still has its size from before the deletion; a Delete reports 0 instead.
    payload.f1 = is_delete ? 0 : node->size;
    payload.f2 = event::VornEnum<5>{reported_action(record.action)};
    payload.f3 = (record.flags & kModifiedBit) != 0 ? 1 : 0;
    payload.f4 = (record.flags & kMergedBit) != 0 ? 1 : 0;
    payload.f5 = node->is_file() ? 1 : 0;
    if (parent && is_move) {
      // A moved node is looked up under the same id in the parent, which gives the path it came
      // from. If that fails, f6 keeps its default and the event is still sent.
      auto source_naming = (*parent)->node_path(context, record.node);
      auto source = co_await std::move(source_naming);
      if (source) {
        payload.f6 = interface::VornString::from_bytes(*source);
      } else {
        VORN_LOG(Level::Detail, kLogTarget, "Node {} has no path in the parent revision: {}", record.node,
                 source.error().to_string());
      }
    }
    event::VornEvent::make<163>(std::move(payload)).send();

    if (metadata) {
      // Follows the record's own event, so the receiver can tie the metadata to the record before
      // it. For a Delete it is read from the parent.
      auto sending = send_file_metadata(context, holder, record.node);
      auto sent = co_await std::move(sending);
      if (!sent) co_return std::unexpected(std::move(sent).error());
    }
  }
  co_return std::expected<void, InfoError>{};
}

int32_t result_code(const InfoError& error) { return vorn_base::error::result_code(error); }

}  // namespace vorn_revision::revision::info
