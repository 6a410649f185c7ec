// The State record, its header and tree, and the loading of a State and its
// stored lists.
#include "vorn-revision/src/state/state.h"

#include <fmt/format.h>

#include <cstring>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/state/state_internal.h"
#include "vorn-storage/src/fragment_engine.h"

namespace vorn_revision::state {

namespace {

using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// Version 1 and 2 records are read; 3 up to this are a newer writer's.
constexpr uint32_t kNewestUpgradableVersion = 4094;

// A list blob brought up to `count` entries; a longer one is kept as it is.
Bytes extend_list(Bytes list, uint32_t count) {
  // Widening to size_t keeps the product from wrapping in 32 bits. With 32-byte hashes, a
  // two-entry list asked for three entries grows from 64 to 96 bytes, and the added entry reads as
  // the zero hash.
  const size_t want = size_t{count} * Hash::SIZE;
  if (list.size() >= want) return list;
  std::vector<uint8_t> grown(want, 0);
  // An empty list may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!list.empty()) std::memcpy(grown.data(), list.data(), list.size());
  return Bytes::copy_from(grown);
}

}  // namespace

// The stored record is the struct's own memory image. Field order and sizes are therefore the
// storage format: moving or resizing a field changes what older records mean.
std::array<uint8_t, 320> StateData::to_bytes() const noexcept {
  std::array<uint8_t, 320> out;
  std::memcpy(out.data(), this, out.size());
  return out;
}

StateData StateData::from_bytes(std::span<const uint8_t, 320> bytes) noexcept {
  StateData data;
  // The cast to void* marks the bytewise overwrite as intended, since the default member
  // initialisers make the type non-trivial to construct.
  std::memcpy(static_cast<void*>(&data), bytes.data(), bytes.size());
  return data;
}

// A memory image like StateData's, so the same care applies to the order and size of the fields.
std::array<uint8_t, 288> Tree::to_bytes() const noexcept {
  std::array<uint8_t, 288> out;
  std::memcpy(out.data(), this, out.size());
  return out;
}

Tree Tree::from_bytes(std::span<const uint8_t, 288> bytes) noexcept {
  Tree tree;
  std::memcpy(static_cast<void*>(&tree), bytes.data(), bytes.size());
  return tree;
}

// Length is checked first because taking the first 320 bytes needs them to be there, and magic
// before version because a version means nothing in a foreign record. Versions 1 and 2 pass, 3
// answers "Upgrade format: 3", while 0 and 5000 answer "Invalid format".
std::expected<StateData, StateErrors> parse_state_data(std::span<const uint8_t> bytes) {
  if (bytes.size() != sizeof(StateData)) return std::unexpected(StateErrors::internal("Corrupt header"));
  StateData data = StateData::from_bytes(bytes.first<320>());
  if (data.magic != STATE_DATA_MAGIC) return std::unexpected(StateErrors::internal("Corrupt header"));
  if (data.version == 0 || data.version > kNewestUpgradableVersion) {
    return std::unexpected(StateErrors::internal(fmt::format("Invalid format: {}", data.version)));
  }
  if (data.version > STATE_DATA_VERSION) {
    return std::unexpected(StateErrors::internal(fmt::format("Upgrade format: {}", data.version)));
  }
  // Drops the modified bit and unknown bits, so a State just loaded does not count as dirty:
  // stored flags of 0x07 come back as 0x06.
  data.flags &= STATE_STORED_FLAGS;
  return data;
}

// Accepts exactly one tree version, unlike the state record, and reports an excessive block count
// as Oversized rather than as an internal error.
std::expected<Tree, StateErrors> parse_tree(std::span<const uint8_t> bytes) {
  if (bytes.size() != sizeof(Tree)) {
    return std::unexpected(forward_error_any<StateErrors>(
        StateErrors::internal(fmt::format("tree record of {} bytes", bytes.size())), "Failed to deserialize tree"));
  }
  const Tree tree = Tree::from_bytes(bytes.first<288>());
  if (tree.magic != TREE_MAGIC) return std::unexpected(StateErrors::internal("Tree corrupt header"));
  if (tree.version != TREE_VERSION) {
    return std::unexpected(StateErrors::internal(fmt::format("Tree invalid format: {}", tree.version)));
  }
  // The count comes from stored bytes, so it is bounded before anything can be sized by it.
  // Exactly 1000000 blocks still pass.
  if (tree.block_count > TREE_BLOCK_LIMIT) {
    return std::unexpected(StateErrors(vorn_base::error::Oversized{
        fmt::format("tree block count {} exceeds limit {}", tree.block_count, TREE_BLOCK_LIMIT)}));
  }
  return tree;
}

// --- construction and header -------------------------------------------------------

State::State(Private, StateData header, Hash revision, bool rewrite_loaded_blocks) : header_(header) {
  runtime_.revision = revision;
  runtime_.rewrite_loaded_blocks = rewrite_loaded_blocks;
}

// The header starts zeroed, magic and version included, so it would not pass parse_state_data as
// it stands. No flag is set, so the new State is not dirty until a change marks it.
SharedState State::new_empty() { return new_shared(StateData{}, Hash::zero(), false); }

// The State is owned by a shared_ptr from its creation, which enable_shared_from_this needs before
// it can hand out further owners.
SharedState State::new_shared(StateData header, Hash revision, bool rewrite_loaded_blocks) {
  return std::make_shared<State>(Private{}, header, revision, rewrite_loaded_blocks);
}

// Hands out a copy taken under one lock, so its fields agree with each other; later changes do not
// show in it.
StateData State::header() const {
  std::shared_lock lock(header_mu_);
  return header_;
}

uint64_t State::revision_number() const {
  std::shared_lock lock(header_mu_);
  return header_.revision_number;
}

void State::set_revision_number(uint64_t number) {
  std::unique_lock lock(header_mu_);
  // Setting the number it already has must not make an unchanged State dirty. The hash setters
  // below have no such test and mark the State modified even for an equal value.
  if (header_.revision_number == number) return;
  header_.revision_number = number;
  header_.flags |= STATE_MODIFIED;
}

Hash State::parent_self() const {
  std::shared_lock lock(header_mu_);
  return header_.parent_self;
}

void State::set_parent_self(Hash hash) {
  std::unique_lock lock(header_mu_);
  header_.parent_self = hash;
  header_.flags |= STATE_MODIFIED;
}

Hash State::parent_other() const {
  std::shared_lock lock(header_mu_);
  return header_.parent_other;
}

void State::set_parent_other(Hash hash) {
  std::unique_lock lock(header_mu_);
  header_.parent_other = hash;
  // A second parent makes the State a merge; clearing it ends the merge.
  if (hash.is_zero()) {
    // 0x1A keeps conflict, cherry-pick and revert (0x02, 0x08, 0x10). It drops the merge bit and
    // also the modified bit, which the last statement sets again. Flags of 0x07 thus become 0x02
    // and then 0x03: the conflict bit outlives the merge.
    header_.flags &= 0x1A;
  } else {
    header_.flags |= STATE_MERGE;
  }
  header_.flags |= STATE_MODIFIED;
}

// Reads both parents under one lock; calling the two getters in turn could mix values from before
// and after a change.
std::pair<Hash, Hash> State::parents() const {
  std::shared_lock lock(header_mu_);
  return {header_.parent_self, header_.parent_other};
}

Hash State::metadata_hash() const {
  std::shared_lock lock(header_mu_);
  return header_.metadata_hash;
}

void State::set_metadata_hash(Hash hash) {
  std::unique_lock lock(header_mu_);
  header_.metadata_hash = hash;
  header_.flags |= STATE_MODIFIED;
}

void State::mark_dirty() {
  std::unique_lock lock(header_mu_);
  header_.flags |= STATE_MODIFIED;
}

bool State::is_dirty() const {
  std::shared_lock lock(header_mu_);
  return (header_.flags & STATE_MODIFIED) != 0;
}

Hash State::revision() const {
  std::shared_lock lock(runtime_mu_);
  return runtime_.revision;
}

// A nonzero revision number means the State is itself a revision, so its own address is the
// answer. With number 0 it is work on top of a revision, and that is its first parent. The number
// and the hash are read under separate locks, so the pair is not one snapshot.
Hash State::committed_revision() const {
  if (revision_number() != 0) return revision();
  return parent_self();
}

bool State::is_merge() const { return (header().flags & STATE_MERGE) != 0; }
bool State::is_conflict() const { return (header().flags & STATE_CONFLICT) != 0; }
bool State::is_cherry_pick() const { return (header().flags & STATE_CHERRY_PICK) != 0; }
// 0x1C joins the merge, cherry-pick and revert bits (0x04, 0x08, 0x10); the conflict bit alone
// does not count.
bool State::is_merge_or_cherry_pick_or_revert() const { return (header().flags & 0x1C) != 0; }

void State::set_merge_conflict() {
  std::unique_lock lock(header_mu_);
  // 0x07 sets modified, conflict and merge together, so no reader sees a conflict without the
  // operation it belongs to.
  header_.flags |= 0x07;
}

void State::set_cherry_pick_conflict() {
  std::unique_lock lock(header_mu_);
  // 0x0B is modified, conflict and cherry-pick.
  header_.flags |= 0x0B;
}

void State::set_revert_conflict() {
  std::unique_lock lock(header_mu_);
  // 0x13 is modified, conflict and revert.
  header_.flags |= 0x13;
}

void State::set_cherry_pick() {
  std::unique_lock lock(header_mu_);
  header_.flags |= STATE_CHERRY_PICK;
}

void State::set_revert() {
  std::unique_lock lock(header_mu_);
  header_.flags |= STATE_REVERT;
}

void State::reset_merge_conflict_flags() {
  std::unique_lock lock(header_mu_);
  // Keeps just the modified bit, so pending changes stay known: 0x0B becomes 0x01. The parents are
  // left alone, including the other parent of a merge.
  header_.flags &= STATE_MODIFIED;
}

// True when the merge in progress already has this revision as its other parent. Both conditions
// are needed, and one lock covers them so that they describe the same moment.
bool State::reconciles_divergent_history(Hash revision) const {
  std::shared_lock lock(header_mu_);
  return (header_.flags & STATE_MERGE) != 0 && header_.parent_other == revision;
}

// Turns the State into uncommitted work (number 0) on top of `parent`. Each setter takes the
// header lock by itself, so a concurrent reader can see the steps half done.
void State::reparent_onto(Hash parent) {
  if (revision() == parent) {
    // The State was loaded from `parent` and already has number 0, so there is nothing to turn
    // back into work.
    if (revision_number() == 0) return;
    set_revision_number(0);
    // This test must come before the other parent is cleared, because clearing it also removes the
    // merge bit that the test reads.
    if (!reconciles_divergent_history(parent)) set_parent_self(parent);
    set_parent_other(Hash::zero());
    // The metadata belongs to the committed revision, and the work that now starts on top of it
    // must not carry it along.
    set_metadata_hash(Hash::zero());
    return;
  }
  set_revision_number(0);
  // When `parent` is already the merge's other side, the first parent stays. With parents A and B,
  // moving onto B keeps A and B; overwriting A would leave B twice and lose A's line of history.
  if (!reconciles_divergent_history(parent)) set_parent_self(parent);
}

// --- tree ------------------------------------------------------------------------------

StateResult<Tree> State::tree(SharedContext context) {
  {
    std::shared_lock lock(runtime_mu_);
    if (runtime_.tree) co_return *runtime_.tree;
  }
  const Hash tree_hash = header().tree_hash;
  if (tree_hash.is_zero()) {
    std::unique_lock lock(runtime_mu_);
    // The shared lock was released in between, so another coroutine may have installed a tree
    // meanwhile; replacing it would discard its changes.
    if (!runtime_.tree) {
      runtime_.tree = Tree::fresh();
      // Adds an empty entry for block 0, matching the block count of 1 that a fresh tree starts
      // with.
      runtime_.loaded_node_blocks.emplace_back();
      // Set under the same lock as the tree, so whoever finds a tree under the lock also finds the
      // name table.
      name_table_ = std::make_shared<nametable::NameTableSlot>(Hash::zero());
    }
    co_return *runtime_.tree;
  }
  // Exactly a record's length: a shorter or longer blob fails in the read.
  auto options = immutable::state_read_options(*context);
  options.max_content_size = sizeof(Tree);
  std::array<uint8_t, sizeof(Tree)> bytes{};
  auto reading = immutable::read_into(context, Address{tree_hash, Context::zero()}, bytes, options);
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize tree"));
  }
  auto parsed = parse_tree(bytes);
  if (!parsed) {
    // Content-addressed bytes this library wrote that do not parse are held
    // wrong: the next write of this tree stores it again.
    vorn_storage::fragment_engine::distrust_stored(tree_hash);
    co_return std::unexpected(std::move(parsed).error());
  }
  const Tree loaded = *parsed;
  // No lock is held during the read, so two callers may both load the record. The first to get
  // here installs its copy, and the later one drops its own and returns the installed tree.
  std::unique_lock lock(runtime_mu_);
  if (!runtime_.tree) {
    runtime_.tree = loaded;
    name_table_ = std::make_shared<nametable::NameTableSlot>(loaded.name_table_hash);
  }
  co_return *runtime_.tree;
}

// For callers that cannot wait: it never loads, and fails until tree() has succeeded once on this
// State.
std::expected<Tree, StateErrors> State::tree_readonly() const {
  std::shared_lock lock(runtime_mu_);
  if (!runtime_.tree) return std::unexpected(StateErrors::internal("Tree not loaded"));
  return *runtime_.tree;
}

std::expected<void, StateErrors> State::set_delta_block(Hash hash, uint32_t count) {
  auto copy = tree_readonly();
  if (!copy) return std::unexpected(std::move(copy).error());
  // The hash alone decides whether anything changed. With an equal one, the count and the changed
  // flag stay as they are.
  if (copy->delta_block_hash == hash) return {};
  copy->delta_block_hash = hash;
  copy->delta_count = count;
  copy->flags |= TREE_CHANGED;
  std::unique_lock lock(runtime_mu_);
  runtime_.tree = *copy;
  return {};
}

// Moves the root's hash and size out of node 0 into the tree record. Both must be put into node 0
// anew before each call, because the call takes them away. If block 0 is not in memory there is
// nothing to move, and the call succeeds without loading it.
StateResult<void> State::update_tree_root_hash(SharedContext context) {
  auto root = loaded_block(0);
  if (!root) co_return std::expected<void, StateErrors>{};
  uint64_t size = 0;
  Hash hash;
  {
    // The scope ends the block's write lock before the await below and before the runtime lock is
    // taken: a block lock may be taken inside the runtime lock, not the other way round.
    auto writer = (*root)->writer();
    node::Node& n = writer.node(0);
    size = n.size;
    hash = n.address.hash;
    // Cleared even when the hash turns out unchanged, so the block's bytes do not depend on the
    // root hash.
    n.size = 0;
    n.address.hash = Hash::zero();
  }
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (got->root_hash == hash) co_return std::expected<void, StateErrors>{};
  {
    std::unique_lock lock(runtime_mu_);
    // The tree can be dereferenced unchecked because the tree() call above has just succeeded.
    runtime_.tree->root_hash = hash;
    runtime_.tree->root_size = size;
    runtime_.tree->flags |= TREE_CHANGED;
  }
  // Called after the runtime lock's scope has closed, since it takes the header lock and the two
  // must not be held together.
  mark_dirty();
  co_return std::expected<void, StateErrors>{};
}

// --- loading ----------------------------------------------------------------------------

StateResult<SharedState> State::deserialize(SharedContext context, Hash address) {
  if (address.is_zero()) co_return new_empty();
  // A revision's own record is read unhashed: one damaged in place still
  // lists, and the deep verify names it.
  auto options = immutable::read_options_from_repository(*context);
  options.max_content_size = sizeof(StateData);
  std::array<uint8_t, sizeof(StateData)> bytes{};
  auto reading = immutable::read_into(context, Address{address, Context::zero()}, bytes, options);
  auto read = co_await std::move(reading);
  if (!read) {
    auto error = std::move(read).error();
    // A missing address and, below, a missing payload both become NotFound, so a caller can tell
    // an absent revision from a failed read; the message says which it was.
    if (error.is<vorn_base::error::AddressNotFound>()) {
      StateErrors missing{vorn_base::error::NotFound{}};
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(missing), "state data address not found"));
    }
    if (error.is<vorn_base::error::PayloadNotFound>()) {
      StateErrors missing{vorn_base::error::NotFound{}};
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(missing), "state data payload not found"));
    }
    // Passed on instead of being wrapped as an internal error, so the caller can still recognise a
    // request to slow down.
    if (error.is<vorn_base::error::SlowDown>()) {
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(error), "Failed to read state data"));
    }
    co_return std::unexpected(StateErrors::internal_with_context(std::move(error), "Failed to read state data"));
  }
  auto parsed = parse_state_data(bytes);
  if (!parsed) {
    vorn_storage::fragment_engine::distrust_stored(address);
    co_return std::unexpected(std::move(parsed).error());
  }
  // The address becomes the State's revision. Given the versions the parser accepts, the rewrite
  // flag is true for version 1 records and false for version 2.
  co_return new_shared(*parsed, address, parsed->version < STATE_DATA_VERSION);
}

StateResult<std::tuple<SharedState, SharedState, Context>> State::deserialize_current_and_staged(
    SharedContext context) {
  auto loading = instance::load_current_anchor(context);
  auto anchor = co_await std::move(loading);
  if (!anchor) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(anchor).error(), "Failed to deserialize anchor"));
  }
  const auto [current_hash, branch] = *anchor;
  auto reading = deserialize(context, current_hash);
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(std::move(current).error());
  // Only a missing or zero staged anchor means nothing is staged; taking an
  // unreadable one for "none" would let the next stage drop the staged work.
  auto staging = instance::load_staged_revision(context);
  auto staged_anchor = co_await std::move(staging);
  if (!staged_anchor) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(staged_anchor).error(), "Failed to deserialize staged anchor"));
  }
  SharedState staged;
  // The first star opens the expected, the second the optional. A staged anchor equal to the
  // current one leaves `staged` null, so callers must test the pointer before using it.
  if (*staged_anchor && **staged_anchor != current_hash) {
    auto staged_reading = deserialize(context, **staged_anchor);
    auto staged_state = co_await std::move(staged_reading);
    if (!staged_state) co_return std::unexpected(std::move(staged_state).error());
    staged = std::move(*staged_state);
  }
  co_return std::tuple<SharedState, SharedState, Context>(std::move(*current), std::move(staged), branch);
}

// Looks in the cache, takes the permit, looks again and then reads, so concurrent callers cause
// one read. `block_count` matters just for the call that loads: a list already cached is returned
// at whatever length it has.
StateResult<Bytes> State::node_block_addresses(SharedContext context, Hash list_hash, uint32_t block_count) {
  {
    std::shared_lock lock(runtime_mu_);
    if (!runtime_.node_block_list.empty() || list_hash.is_zero()) co_return runtime_.node_block_list;
  }
  // A permit rather than a mutex, because it stays held across the awaits below until this
  // coroutine ends.
  auto acquiring = node_block_list_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    co_return std::unexpected(internal::closed_semaphore("Failed to deserialize node block"));
  }
  {
    // The previous permit holder may have filled the cache while this caller waited.
    std::shared_lock lock(runtime_mu_);
    if (!runtime_.node_block_list.empty()) co_return runtime_.node_block_list;
  }
  auto reading = read_node_block_addresses(context, list_hash, block_count);
  co_return co_await std::move(reading);
}

// Reads without looking at the cache or taking the permit, then replaces the cached list. The lock
// is taken after the await and covers just the assignment.
StateResult<Bytes> State::read_node_block_addresses(SharedContext context, Hash list_hash, uint32_t block_count) {
  auto reading = immutable::read(context, Address{list_hash, Context::zero()}, immutable::state_read_options(*context));
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize node block list"));
  }
  Bytes list = extend_list(std::move(*read), block_count);
  std::unique_lock lock(runtime_mu_);
  runtime_.node_block_list = list;
  co_return list;
}

// Works like node_block_addresses but with its own permit, so loading one list does not hold up
// the other. A zero hash answers the cached list, which may be empty.
StateResult<Bytes> State::file_metadata_addresses(SharedContext context, Hash list_hash, uint32_t block_count) {
  {
    std::shared_lock lock(runtime_mu_);
    if (!runtime_.file_metadata_list.empty() || list_hash.is_zero()) co_return runtime_.file_metadata_list;
  }
  auto acquiring = file_metadata_list_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) {
    co_return std::unexpected(internal::closed_semaphore("Failed to deserialize metadata"));
  }
  {
    std::shared_lock lock(runtime_mu_);
    if (!runtime_.file_metadata_list.empty()) co_return runtime_.file_metadata_list;
  }
  auto reading = immutable::read(context, Address{list_hash, Context::zero()}, immutable::state_read_options(*context));
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize file metadata block list"));
  }
  Bytes list = extend_list(std::move(*read), block_count);
  std::unique_lock lock(runtime_mu_);
  runtime_.file_metadata_list = list;
  co_return list;
}

// Loads the tree if needed and follows its current delta hash, so a block named by set_delta_block
// is picked up by the next call. The bytes are not cached here; without a delta block the answer
// is empty, not an error.
StateResult<Bytes> State::delta_block(SharedContext context) {
  auto getting = tree(context);
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (got->delta_block_hash.is_zero()) co_return Bytes();
  auto reading = immutable::read(context, Address{got->delta_block_hash, Context::zero()},
                                 immutable::state_read_options(*context));
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize delta block"));
  }
  co_return std::move(*read);
}

// Decodes the blob anew on each call, so callers needing several fields should keep the result.
// Unlike branch(), it reports a failed read.
StateResult<revision::RevisionMetadata> State::revision_metadata(SharedContext context) {
  const Hash hash = metadata_hash();
  if (hash.is_zero()) co_return revision::RevisionMetadata{};
  auto reading = metadata::Metadata::deserialize(hash, context);
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(read).error(), "Failed to deserialize metadata"));
  }
  co_return revision::RevisionMetadata::from_metadata(std::move(*read));
}

boost::asio::awaitable<Context> State::branch(SharedContext context) {
  const Hash hash = metadata_hash();
  if (hash.is_zero()) co_return Context::zero();
  auto reading = metadata::Metadata::deserialize(hash, context);
  auto read = co_await std::move(reading);
  // The error is dropped here, so a caller cannot tell unreadable metadata from a revision that
  // names no branch.
  if (!read) co_return Context::zero();
  auto branch = read->get_branch();
  co_return branch ? *branch : Context::zero();
}

}  // namespace vorn_revision::state
