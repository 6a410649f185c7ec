// Content blobs of one opened repository: reads and writes through its
// immutable store and partition, with the remote session resolved lazily for
// remote fall-back and publishing, and the bulk prefetch (`cache`) that
// makes whole fragment trees local before they are walked.
//
//   auto address = co_await immutable::write(context, Context::zero(), bytes,
//                                            immutable::write_options_from_repository(*context));
//   auto back = co_await immutable::read(context, *address, immutable::read_options_from_repository(*context));
//   auto fetched = co_await immutable::cache(context, {root}, /*descend=*/true);
//
// Every operation captures the store and session when it is built; nothing
// here locks except the context's session slots (held for one lookup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/join_set.h"
#include "vorn-base/src/error.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/fragment_engine.h"
#include "vorn-storage/src/read.h"
#include "vorn-storage/src/store_access.h"
#include "vorn-storage/src/write_stats.h"
#include "vorn-storage/src/write_tracker.h"

namespace vorn_revision::immutable {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(ImmutableError, leaf::AddressNotFound, leaf::PayloadNotFound, leaf::Disconnected, leaf::InvalidArguments,
               leaf::Maintenance, leaf::NoRemote, leaf::NotAuthenticated, leaf::NotAuthorized, leaf::NotConnected,
               leaf::NotFound, leaf::NotSupported, leaf::Oversized, leaf::SlowDown);

using repository::context::RepositoryContext;
using repository::context::SharedContext;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::FragmentWithPayload;
using vorn_storage::fragment_engine::WriteOptions;
using vorn_storage::fragment_engine::WrittenContent;
using vorn_storage::read::FileRead;
using vorn_storage::read::ReadOptions;
using vorn_storage::store_access::SharedSession;
using vorn_storage::write_stats::FragmentWriteStats;
using vorn_storage::write_tracker::WriteContext;
using vorn_storage::write_tracker::WriteTracker;

template <class T>
using ImmutableResult = boost::asio::awaitable<std::expected<T, ImmutableError>>;

// The session remote work of this context uses: none when the context is
// known to have no remote. The session resolves on first use and reports
// NoRemote once the context is gone. One per context and session name.
SharedSession resolve_session(const SharedContext& context);

// Expanded content, remote fetch allowed, verification unless the command
// trusts the remote, in-place file writes when the repository asks for them.
ReadOptions read_options_from_repository(const RepositoryContext& context);
// Publishing only when neither the command is a dry run nor the context
// skips remote writes.
WriteOptions write_options_from_repository(const RepositoryContext& context);
// Those options as every blob of a State is written (its record, tree and
// address lists, node blocks and their names, per-file blocks, link lists,
// delta block): cut into fixed chunks of 262,144 bytes, so a blob up to that
// size is one fragment whatever its content, and kept in the local store,
// since realize keeps no fetched content and the working copy must open its
// own tree offline. The record also carries the first option flag.
WriteOptions state_write_options(const RepositoryContext& context, bool record);
// The read of a record of the revision library's own (a state, tree, node
// block, name table, file metadata, link list or commit metadata): each
// payload the local store gives is hashed against its address, as these
// are small and a record held wrong in place must fail its read, where
// content of the user's files is left to the checks above it.
ReadOptions state_read_options(const RepositoryContext& context);

ImmutableResult<Bytes> read(SharedContext context, Address address, ReadOptions options);
// `destination` must be exactly as long as the content and stay valid until completion.
ImmutableResult<void> read_into(SharedContext context, Address address, std::span<uint8_t> destination,
                                ReadOptions options);
ImmutableResult<Address> write(SharedContext context, Context content_context, Bytes bytes, WriteOptions options);
ImmutableResult<Address> write_with_tracker(SharedContext context, Context content_context, Bytes bytes,
                                            WriteOptions options, std::shared_ptr<WriteTracker> tracker);
// `bytes` must stay valid until completion.
ImmutableResult<Address> write_borrowed(SharedContext context, Context content_context, std::span<const uint8_t> bytes,
                                        WriteOptions options);

// Writes the content to `destination` through the sibling
// "<name>.<ext>.~vorntemp" renamed over it when complete, or in place when
// the options ask for it, so a failed read leaves the old file as it was.
ImmutableResult<FileRead> read_into_file(SharedContext context, Address address, std::filesystem::path destination,
                                         ReadOptions options);
// One fragment as the options ask for it; a list stays a list.
ImmutableResult<FragmentWithPayload> load_raw(SharedContext context, Address address, ReadOptions options);
// The stored content's address and size: the bytes read, which a file
// changed since its last status read no longer shows there.
ImmutableResult<WrittenContent> write_from_file_with_tracker(SharedContext context, std::filesystem::path path,
                                                             Context content_context, WriteOptions options,
                                                             std::shared_ptr<WriteTracker> tracker);
// The address a commit write of the content would give; nothing is stored.
ImmutableResult<vorn_base::types::Hash> hash_file(SharedContext context, vorn_storage::content::ContentSource source,
                                                  Context content_context);

// The tracker with the running command's fragment statistics.
WriteContext write_context(std::shared_ptr<WriteTracker> tracker);
// The running command's fragment statistics when it collects them (a
// progress level other than 0); none outside a command.
std::shared_ptr<FragmentWriteStats> ambient_fragment_stats();
// A tracker for one commit; with `report`, every fragment its writes store
// is sent to the running command's caller as a fragment-write event.
std::shared_ptr<WriteTracker> commit_write_tracker(bool report);

// What a background store task of the revision layer ends with: its own
// answer, or the join failure of a task that never finished.
using StoreTaskOutcome =
    std::expected<std::expected<void, vorn_storage::error::StorageError>, platform::async::JoinError>;
// Keeps the first failure of several store tasks; later ones are dropped.
void keep_store_failure(std::optional<ImmutableError>& first, StoreTaskOutcome outcome);

// Held here with its payload; a failed query counts as not held.
boost::asio::awaitable<bool> is_stored_local(SharedContext context, Address address);
// Whether every fragment of the content at `address` (the lists, read here,
// and every leaf they name) is held here with its payload, or known held by
// the remote; the empty content is. A failed query or list read counts as
// not held.
boost::asio::awaitable<bool> is_stored_whole(SharedContext context, Address address);
// Appends one address per entry of a fragment-list payload, each in the
// list's context; a payload shorter than one entry gives none.
void push_subfragments(std::span<const uint8_t> payload, Context parent_context, std::vector<Address>& out);

// The per-connection cap on concurrent remote gets of `cache`, read once
// from VORN_CACHE_GETS: 512 when unset or not a count; 0 lifts the cap.
size_t cache_gets();
// The cap for one value of VORN_CACHE_GETS (null: unset), with its log lines.
size_t parse_cache_gets(const char* text);

// Makes the addresses local, fetching the missing ones from the remote;
// with `descend` also every fragment below them, one level per round (at
// most 20). The number fetched, or the first error met: a failure never
// stops the walk early.
ImmutableResult<uint64_t> cache(SharedContext context, std::vector<Address> addresses, bool descend);

}  // namespace vorn_revision::immutable
