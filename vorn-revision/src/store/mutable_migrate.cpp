/*
 * Rewrites an untyped store as a typed one in three passes: load every bucket into memory, build
 * typed copies in separate groups, then write those copies and finally the "version" file. The
 * first two passes run one task per group, while the last runs in sequence. An entry's type is
 * worked out from its value: content is parsed as metadata or state, and anything else is judged
 * by its zero bytes and by lookups in the loaded store. "version" comes last, so a run that stops
 * earlier leaves the recorded generation as it was.
 */
#include "vorn-revision/src/store/mutable_migrate.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "platform/async/task_local.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"
#include "vorn-storage/src/local/mutable_store/group.h"

namespace vorn_revision::store::mutable_upgrade {

namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace ms = vorn_storage::local::mutable_store;
namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::immutable_store::StoreMatch;

using Outcome = std::expected<void, MutableStoreError>;

// One group for each value of a key's first byte and one bucket for each value of its second,
// which is how `migrate_lookup` finds its way.
constexpr uint32_t kGroups = 256;
constexpr uint32_t kBuckets = 256;
constexpr uint32_t kInitialLayout = static_cast<uint32_t>(ms::MutableStoreVersion::Initial);

// Groups the migration builds: every bucket addressed directly (the initial
// layout had no level markers), files marked with the current layout.
std::vector<ms::SharedGroup> fresh_groups() {
  std::vector<ms::SharedGroup> groups;
  groups.reserve(kGroups);
  for (uint32_t g = 0; g < kGroups; ++g) {
    groups.push_back(
        std::make_shared<ms::MutableStoreGroup>(ms::GroupLevels{256, 0}, 1000, ms::MutableStoreVersion::LazyFanOut));
  }
  return groups;
}

// Tests the half-open range [from, to), and `to` must not exceed the hash's 32 bytes. With 16 and
// 32 it asks whether the value fits in its first 16 bytes, as an id does.
bool all_zero(const Hash& value, size_t from, size_t to) {
  return std::all_of(value.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     value.bytes.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t b) { return b == 0; });
}

// Runs one task per group and joins them all; the first failure wins and
// every task still runs to its end.
template <class MakeTask>
boost::asio::awaitable<Outcome> for_every_group(MakeTask make_task) {
  pa::JoinSet<Outcome> tasks;
  const auto runtime = vorn_base::runtime::core_runtime();
  // Each task is given the task-local values that are current in the spawning coroutine.
  for (uint32_t g = 0; g < kGroups; ++g) tasks.spawn(runtime, make_task(g), pa::Locals::current());
  std::optional<MutableStoreError> first;
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    // Keeps draining after a failure, so no task is still working on the groups when the caller
    // gets its answer.
    if (first) continue;
    // Two layers of failure: here the task delivered no outcome at all, while the branch below
    // passes on the error the task itself returned.
    if (!*joined) {
      first.emplace(MutableStoreError::internal("Failed to migrate initial version to typed version"));
    } else if (!**joined) {
      first.emplace(std::move(**joined).error());
    }
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> load_group(LoadedStore loaded, uint32_t g, fs::path root) {
  const ms::SharedGroup& group = loaded->groups()[g];
  for (uint32_t b = 0; b < kBuckets; ++b) {
    ms::SharedBucket cell = group->bucket(b);
    // The write lock lasts until the end of this iteration, so it covers the whole read of the
    // bucket's file.
    auto locking = cell->lock.write();
    auto held = co_await std::move(locking);
    auto loading = ms::deserialize(cell, root, g, b, loaded->refuse_corrupt_buckets());
    auto done = co_await std::move(loading);
    if (!done)
      co_return std::unexpected(forward_error_any<MutableStoreError>(std::move(done).error(), "deserialize failed"));
  }
  co_return Outcome{};
}

// Whether the value is content: held by the local store, else (when it can
// be a hash at all) by the server. Failures count as not held.
boost::asio::awaitable<bool> holds_content(const MutableStoreEntry& entry, const SharedImmutable& immutable,
                                           const protocol::SharedConnection& connection) {
  const Partition repository = partition_of(entry.context);
  // Content is asked for by hash alone, with a zero context, in the repository that the entry's
  // own context names.
  const Address address{entry.value, Context::zero()};
  auto asking = vorn_storage::immutable_store::query_one(immutable, repository, address);
  auto local = co_await std::move(asking);
  if (local && local->matched != StoreMatch::MatchNone) co_return true;
  // A value with an empty second half is taken for an id or a number, which spares a round trip to
  // the server for each such entry.
  if (all_zero(entry.value, 16, 32)) co_return false;
  auto command = runtime::try_execution_context();
  auto opening = connection->session(repository, command ? command->session_name() : std::string());
  auto session = co_await std::move(opening);
  // A server that can't be reached does not stop the migration; the entry is then classified by
  // the shape of its value.
  if (!session || !*session) co_return false;
  auto querying = (*session)->query(std::vector<Address>{address});
  auto status = co_await std::move(querying);
  // One address was asked for, so only the first status counts, and 0 is the answer taken as held.
  // An empty reply counts as not held.
  co_return status && !status->empty() && (*status)[0] == 0;
}

boost::asio::awaitable<uint32_t> key_type_of(MutableStoreEntry entry, LoadedStore loaded, SharedImmutable immutable,
                                             protocol::SharedConnection connection) {
  // `holds_content` only borrows its arguments. They live in this frame, and the moves below must
  // stay after the await.
  auto asking = holds_content(entry, immutable, connection);
  const bool content = co_await std::move(asking);
  if (content) {
    auto typing =
        migrate_immutable_value_to_typed(entry, std::move(loaded), std::move(immutable), std::move(connection));
    co_return co_await std::move(typing);
  }
  auto typing = migrate_non_immutable_value_to_typed(entry, std::move(loaded));
  co_return co_await std::move(typing);
}

}  // namespace

namespace {

// Types bucket `b` of the old group into the same bucket of the typed group.
boost::asio::awaitable<Outcome> migrate_bucket_initial_to_typed(LoadedStore loaded, ms::SharedGroup old_group,
                                                                ms::SharedGroup typed_group, uint32_t b,
                                                                protocol::SharedConnection connection,
                                                                SharedImmutable immutable) {
  ms::SharedBucket old_cell = old_group->bucket(b);
  // A shared lock, because classifying an entry can lead through `migrate_lookup` back to this
  // same bucket; an exclusive lock held here would block that lookup.
  auto reading = old_cell->lock.read();
  // The check below has to come before the typed bucket is requested. A skipped bucket then gets
  // no typed cell, and the write pass leaves its file alone.
  auto old_guard = co_await std::move(reading);
  // Written in a later layout (by a migration cut short), or no file at all.
  if (old_cell->bucket.file_version > kInitialLayout) co_return Outcome{};
  ms::SharedBucket typed_cell = typed_group->bucket(b);
  auto writing = typed_cell->lock.write();
  auto typed_guard = co_await std::move(writing);
  ms::MutableStoreBucket& typed = typed_cell->bucket;
  for (const MutableStoreEntry& entry : old_cell->bucket.entries) {
    auto classifying = key_type_of(entry, loaded, immutable, connection);
    const uint32_t key_type = co_await std::move(classifying);
    MutableStoreEntry copy = entry;
    // Only the copy gets the typed key; the old entry keeps its key for lookups by other tasks.
    // The copy stays in bucket `b`, with no new routing after the key changes.
    copy.key = ms::typed_key(copy.key, key_type);
    typed.entries.push(copy);
  }
  // Entries stay where they were pushed, and only their positions are sorted, by key and then by
  // context. If positions 0, 1 and 2 hold keys C, A and B, the index becomes 1, 2, 0.
  std::vector<uint32_t> order(typed.entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const MutableStoreEntry& left = typed.entries.get_unchecked(x);
    const MutableStoreEntry& right = typed.entries.get_unchecked(y);
    if (int k = std::memcmp(left.key.bytes.data(), right.key.bytes.data(), Hash::SIZE); k != 0) return k < 0;
    return std::memcmp(left.context.bytes.data(), right.context.bytes.data(), Context::SIZE) < 0;
  });
  typed.index = ms::MutableStoreBucket::Index();
  for (uint32_t position : order) typed.index.push(position);
  typed.loaded = true;
  // Set after the entries and index are complete. The release order lets a thread that reads the
  // flag with acquire order see them finished.
  typed_group->dirty[b].store(true, std::memory_order_release);
  co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> migrate_group_initial_to_typed(LoadedStore loaded, ms::SharedGroup typed_group,
                                                               uint32_t group_index,
                                                               protocol::SharedConnection connection,
                                                               SharedImmutable immutable) {
  const ms::SharedGroup old_group = loaded->groups()[group_index];
  // Buckets of one group are typed one after another; the parallel work comes from the tasks per
  // group. The first failure ends this group only.
  for (uint32_t b = 0; b < kBuckets; ++b) {
    auto migrating = migrate_bucket_initial_to_typed(loaded, old_group, typed_group, b, connection, immutable);
    auto migrated = co_await std::move(migrating);
    if (!migrated) co_return migrated;
  }
  co_return Outcome{};
}

boost::asio::awaitable<uint32_t> migrate_immutable_value_to_typed(MutableStoreEntry entry, LoadedStore loaded,
                                                                  SharedImmutable immutable,
                                                                  protocol::SharedConnection connection) {
  using repository::context::ContextParts;
  using repository::context::RepositoryContext;
  // A minimal context, with no paths, instance or filesystem, made because both deserializers
  // below need one. It reads from the stores being migrated, in the entry's own repository.
  auto context = std::make_shared<const RepositoryContext>(RepositoryContext::new_context(ContextParts{
      .paths = std::nullopt,
      .connection = connection,
      .immutable_store = std::move(immutable),
      .mutable_store = loaded,
      .filter = filter::Filter::make_default(),
      .repository_id = partition_of(entry.context),
      .instance_id = {},
      .filesystem = nullptr,
  }));
  const std::string key = entry.key.to_string();
  auto reading = metadata::Metadata::deserialize(entry.value, context);
  auto read = co_await std::move(reading);
  if (read) {
    const metadata::Metadata& m = *read;
    // Any one of these fields is enough. Branch fields are tested before repository fields, so
    // metadata with both "category" and "description" gets type 1, not 4.
    if (m.get("stack") || m.get_context("parent") || m.get_hash("branch-point") || m.get_string("category") ||
        m.get_bool("protect")) {
      VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be branch metadata", key);
      co_return 1;
    }
    if (m.get_context("default-branch") || m.get_string("description")) {
      VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be repository metadata", key);
      co_return 4;
    }
  }
  // Reached when the value did not parse as metadata, or parsed but had none of the fields above.
  auto loading = state::State::deserialize(context, entry.value);
  auto state = co_await std::move(loading);
  // A state whose revision is all zeros is not accepted as a real one, and the entry falls through
  // to type 0.
  if (state && *state && !((*state)->revision() == Hash{})) {
    VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be branch latest pointer", key);
    co_return 3;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be immutable untyped: {}", key, entry.value.to_string());
  co_return 0;
}

boost::asio::awaitable<uint32_t> migrate_non_immutable_value_to_typed(MutableStoreEntry entry, LoadedStore loaded) {
  // An 8-byte number, such as a recorded modification time.
  if (all_zero(entry.value, 8, 32)) co_return 0;
  const std::string key = entry.key.to_string();
  // Bytes set beyond the first 16 rule out an id. Since the value was not found as content either,
  // it stays untyped.
  if (!all_zero(entry.value, 16, 32)) {
    VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be non-immutable untyped: {}", key,
             entry.value.to_string());
    co_return 0;
  }
  // Bytes 16 to 31 are known to be zero here, so reading the value as a 16-byte id loses nothing.
  const Context id = Context::from_bytes(entry.value.bytes);
  const Partition repository = partition_of(entry.context);
  VORN_LOG(Level::Detail, kLogTarget, "Lookup branch metadata for {}", id.to_string());
  // A branch's metadata lies in the same repository as its name entry. If the entry in repository
  // R holds id B, the key built from R and B must exist in R.
  auto branch_lookup = migrate_lookup(loaded, repository, keys::branch_key("branch-metadata", repository, id));
  auto branch = co_await std::move(branch_lookup);
  if (branch) {
    VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be branch name -> ID: {}", key, id.to_string());
    co_return 2;
  }
  // A repository's metadata is looked up in its own partition, so the id serves both as the
  // partition and as the key's input. The partition of the name entry plays no part.
  const Partition named = partition_of(id);
  auto repository_lookup = migrate_lookup(loaded, named, keys::repository_key("repository-metadata", named));
  auto found = co_await std::move(repository_lookup);
  if (found) {
    VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be repository name -> ID: {}", key, id.to_string());
    co_return 5;
  }
  VORN_LOG(Level::Detail, kLogTarget, "Mutable key {} found to be non-immutable untyped: {}", key,
           entry.value.to_string());
  co_return 0;
}

boost::asio::awaitable<std::expected<Hash, StoreError>> migrate_lookup(LoadedStore loaded, Partition repository_id,
                                                                       keys::KeyRecord key) {
  // The first two key bytes choose the place: a hash starting 3a 07 is in group 58, bucket 7. This
  // relies on the loaded groups addressing all 256 buckets directly.
  const ms::SharedGroup& group = loaded->groups()[key.hash.bytes[0]];
  ms::SharedBucket cell = group->bucket(key.hash.bytes[1]);
  auto reading = cell->lock.read();
  auto guard = co_await std::move(reading);
  Context context;
  context.bytes = repository_id.bytes;
  // Searches by the plain hash and ignores `key_type`, because the loaded entries still have their
  // untyped keys.
  const auto found = cell->bucket.lookup(context, key.hash);
  // A stored zero value counts as absent, just like a missing key.
  if (found.found && !(found.value == Hash{})) co_return found.value;
  co_return std::unexpected(StoreError(leaf::AddressNotFound{Address{key.hash, Context::zero()}}));
}

boost::asio::awaitable<Outcome> migrate_initial_to_typed(fs::path store_dir, protocol::SharedConnection connection,
                                                         SharedImmutable immutable) {
  VORN_LOG(Level::Info, kLogTarget, "Upgrading mutable store from initial to typed items");
  LoadedStore loaded = ms::LocalMutableStore::for_migration(store_dir, fresh_groups());

  // The lambda captures by reference, but `load_group` takes its arguments by value, so each task
  // owns what it works on.
  auto loading = for_every_group([&](uint32_t g) { return load_group(loaded, g, store_dir); });
  // Loading has to finish for all groups before typing starts, since a lookup for one entry may
  // land in any group.
  auto load = co_await std::move(loading);
  if (!load) co_return load;

  // The typed entries need groups of their own: `loaded` must keep the untyped keys until the last
  // entry has been classified.
  std::vector<ms::SharedGroup> typed = fresh_groups();
  auto typing = for_every_group(
      [&](uint32_t g) { return migrate_group_initial_to_typed(loaded, typed[g], g, connection, immutable); });
  auto typed_all = co_await std::move(typing);
  // No typed bucket has been written up to this point; `serialize` below is the first step that
  // puts the new layout on disk.
  if (!typed_all) co_return typed_all;

  for (uint32_t g = 0; g < kGroups; ++g) {
    const ms::SharedGroup& group = typed[g];
    for (uint32_t b = 0; b < kBuckets; ++b) {
      ms::SharedBucket cell = group->try_bucket(b);
      // No cell means the typing pass skipped this bucket, so there is nothing to write for it.
      if (!cell) continue;
      auto reading = cell->lock.read();
      auto guard = co_await std::move(reading);
      // Synced before "version" says the store is typed.
      auto writing = ms::serialize(cell, store_dir, group, g, b, /*sync=*/true);
      auto written = co_await std::move(writing);
      // Returning here leaves the buckets written so far in place but "version" untouched, so the
      // next open still reads the old generation.
      if (!written) {
        co_return std::unexpected(forward_error_any<MutableStoreError>(std::move(written).error(), "serialize failed"));
      }
    }
  }

  const uint32_t generation = static_cast<uint32_t>(ms::MutableStoreVersion::TypedItems);
  uint8_t bytes[4];
  // Four bytes in the machine's own order, the form in which `recorded_generation` reads them
  // back.
  std::memcpy(bytes, &generation, sizeof bytes);
  // This write commits the upgrade: once it succeeds, the generation read on open is no longer 1
  // and the conversion is not run again.
  auto committing = vorn_io::driver::IoDriver::global().write_file_bytes(
      store_dir / "version", vorn_base::types::Bytes::copy_from(bytes), /*sync=*/true);
  auto committed = co_await std::move(committing);
  if (!committed) {
    co_return std::unexpected(
        MutableStoreError::internal_with_context(std::move(committed).error(), "Failed to upgrade mutable store"));
  }
  co_return Outcome{};
}

}  // namespace vorn_revision::store::mutable_upgrade
