// The working state of a repository: one tree (committed, current or
// staged) as a `State`. Its nodes live in node blocks of 512 and, beside
// them, file-metadata blocks; the State holds a 320-byte header record
// (`StateData`, whose hash is the State's address) and a 288-byte block tree
// (`Tree`) naming everything else. Blocks load on demand, once per index,
// and stay in a bounded retention ring; a changed State is written back by
// `serialize`, which answers its new address.
//
//   auto state = co_await State::deserialize(context, address);      // zero: an empty State
//   auto id = co_await (*state)->node_add(context, "a.txt", node::Node{.flags = NodeFlags::File}, 0);
//   auto found = co_await (*state)->find_node(context, "dir/a.txt");
//   auto written = co_await (*state)->serialize(context);             // the new address
//
// Locks. The header lock guards `StateData`; the runtime lock guards the
// tree, the cached lists, `revision` and the block bookkeeping. Both are
// short synchronous reader/writer locks, never held together and never
// across a co_await. A block's own lock may be taken inside the runtime
// lock, never the other way round. Block loads hold one of 256
// single-permit loading permits (index mod 256) across their awaits; the
// node allocation permit serialises changes of the unused-block list.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/sync.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/nametable.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/node/block.h"
#include "vorn-revision/src/node/file_metadata.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::state {

inline constexpr uint32_t STATE_DATA_MAGIC = 0xD37A208Eu;
inline constexpr uint32_t STATE_DATA_VERSION = 2;
inline constexpr uint32_t TREE_MAGIC = 0x3C71BF05u;
inline constexpr uint32_t TREE_VERSION = 1;
inline constexpr uint32_t TREE_BLOCK_LIMIT = 1000000;
inline constexpr size_t RETAINED_BLOCK_LIMIT = 5000;
inline constexpr size_t CHECKED_FILE_METADATA_LIMIT = 64;
inline constexpr size_t BLOCK_LOADING_PERMITS = 256;

// A node id names its block and its slot there: block index x 512 + slot.
inline constexpr uint32_t NODE_ID_SLOT_BITS = 9;
inline constexpr uint32_t NODE_ID_SLOT_MASK = (uint32_t{1} << NODE_ID_SLOT_BITS) - 1;
static_assert(size_t{1} << NODE_ID_SLOT_BITS == node::NODE_BLOCK_SLOTS);
constexpr uint32_t node_block_index(uint32_t id) noexcept { return id >> NODE_ID_SLOT_BITS; }
constexpr uint32_t node_slot(uint32_t id) noexcept { return id & NODE_ID_SLOT_MASK; }

// State flags; the modified bit is never stored.
inline constexpr uint32_t STATE_MODIFIED = 0x01;
inline constexpr uint32_t STATE_CONFLICT = 0x02;
inline constexpr uint32_t STATE_MERGE = 0x04;
inline constexpr uint32_t STATE_CHERRY_PICK = 0x08;
inline constexpr uint32_t STATE_REVERT = 0x10;
inline constexpr uint32_t STATE_STORED_FLAGS = 0x1E;
// Tree flag: the tree changed since it was loaded or created (never cleared).
inline constexpr uint32_t TREE_CHANGED = 0x01;

// The stored state record, little-endian, 320 bytes.
struct StateData {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t flags = 0;
  uint8_t reserved0[12] = {};  // kept as read, never interpreted
  uint64_t revision_number = 0;
  vorn_base::types::Hash parent_self;
  vorn_base::types::Hash parent_other;
  vorn_base::types::Hash tree_hash;
  vorn_base::types::Hash metadata_hash;
  vorn_base::types::Hash link_list_hash;
  vorn_base::types::Hash link_merge_hash;
  uint8_t reserved1[96] = {};  // as reserved0

  std::array<uint8_t, 320> to_bytes() const noexcept;
  static StateData from_bytes(std::span<const uint8_t, 320> bytes) noexcept;
};
static_assert(sizeof(StateData) == 320 && offsetof(StateData, revision_number) == 24 &&
              offsetof(StateData, parent_self) == 32 && offsetof(StateData, link_merge_hash) == 192);

// The block tree record, little-endian, 288 bytes.
struct Tree {
  uint32_t magic = TREE_MAGIC;
  uint32_t version = TREE_VERSION;
  uint32_t flags = 0;
  uint32_t block_count = 1;
  uint32_t delta_count = 0;
  uint32_t unused_head = 0;
  uint64_t root_size = 0;
  vorn_base::types::Hash root_hash;
  vorn_base::types::Hash node_block_list_hash;
  vorn_base::types::Hash name_table_hash;
  vorn_base::types::Hash file_metadata_list_hash;
  vorn_base::types::Hash delta_block_hash;
  uint8_t reserved[96] = {};

  // A State without a stored tree starts from this one.
  static Tree fresh() noexcept { return Tree{}; }
  std::array<uint8_t, 288> to_bytes() const noexcept;
  static Tree from_bytes(std::span<const uint8_t, 288> bytes) noexcept;
};
static_assert(sizeof(Tree) == 288 && offsetof(Tree, root_size) == 24 && offsetof(Tree, root_hash) == 32 &&
              offsetof(Tree, delta_block_hash) == 160);

// The checks a stored record passes before it is used; flags come back masked.
[[nodiscard]] std::expected<StateData, errors::StateErrors> parse_state_data(std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<Tree, errors::StateErrors> parse_tree(std::span<const uint8_t> bytes);

// A node's record in the delta block: its id, then 8 bytes kept as they stand.
struct NodeDelta {
  uint32_t node = 0;
  std::array<uint8_t, 8> data{};
  bool operator==(const NodeDelta&) const = default;
};
static_assert(sizeof(NodeDelta) == 12);

// One entry of a State's link registry, stored byte for byte (76 bytes).
struct LinkReference {
  vorn_base::types::Partition repository;
  vorn_base::types::Partition branch;
  vorn_base::types::Hash revision;
  uint32_t node = 0;
  uint32_t flags = 0;  // bit 0: the link does not follow its branch by itself
  uint32_t reserved = 0;
  bool operator==(const LinkReference&) const = default;
};
static_assert(sizeof(LinkReference) == 76 && alignof(LinkReference) <= 4 && offsetof(LinkReference, node) == 64);
inline constexpr uint32_t LINK_DISABLE_AUTO_FOLLOW = 0x1;

// A link already merged by the merge in progress (84 bytes).
struct LinkMergeEntry {
  uint32_t node = 0;
  uint32_t reserved = 0;
  LinkReference link;
  bool operator==(const LinkMergeEntry&) const = default;
};
static_assert(sizeof(LinkMergeEntry) == 84 && offsetof(LinkMergeEntry, link) == 8);

// The records of a link list blob; trailing bytes are ignored.
std::vector<LinkReference> parse_link_list(std::span<const uint8_t> bytes);
std::vector<uint8_t> link_list_bytes(const std::vector<LinkReference>& links);
// The entries of a link merge state blob: min(count, whole entries present).
std::vector<LinkMergeEntry> parse_link_merge_state(std::span<const uint8_t> bytes);
std::vector<uint8_t> link_merge_state_bytes(const std::vector<LinkMergeEntry>& entries);

// Where a linked repository sits, as seen from the top of a walk.
struct LinkMountInfo {
  util::path::RelativePath path;
  // Whether some mount lies at or below `path` (letter case ignored); for
  // the empty path, whether there is any mount.
  static bool any_under(const std::vector<LinkMountInfo>& mounts, const util::path::RelativePath& path);
};

class State;
using SharedState = std::shared_ptr<State>;
using SharedContext = repository::context::SharedContext;
using StateErrors = errors::StateErrors;
using BlockHandle = std::shared_ptr<const node::NodeBlock>;
using FileMetadataHandle = std::shared_ptr<const node::NodeFileMetadataBlock>;

template <class T>
using StateResult = boost::asio::awaitable<std::expected<T, StateErrors>>;

// A child as collected for sorting.
struct StateNamedNode {
  uint64_t name_hash = 0;
  uint32_t id = 0;
  uint16_t flags = 0;
  bool operator==(const StateNamedNode&) const = default;
};

// Collected children with the State and context their ids belong to (the
// linked repository's when a link was followed).
struct StateChildrenNodes {
  std::vector<StateNamedNode> nodes;
  SharedState state;
  SharedContext context;
};

// Everything under the runtime lock.
struct StateRuntime {
  std::optional<Tree> tree;
  vorn_base::types::Hash revision;
  vorn_base::types::Bytes node_block_list;
  vorn_base::types::Bytes file_metadata_list;
  // Link records as stored (76 bytes each); absent until first edited.
  std::optional<std::vector<uint8_t>> link_list;
  std::vector<std::weak_ptr<const node::NodeBlock>> loaded_node_blocks;
  std::vector<std::pair<BlockHandle, uint32_t>> modified_node_blocks;
  std::vector<BlockHandle> retained_node_blocks;
  std::vector<std::weak_ptr<const node::NodeFileMetadataBlock>> loaded_file_metadata_blocks;
  std::vector<std::pair<FileMetadataHandle, uint32_t>> modified_file_metadata_blocks;
  std::vector<FileMetadataHandle> checked_file_metadata;
  size_t checked_cursor = 0;
  bool rewrite_loaded_blocks = false;

  // Called with the runtime lock held for writing.
  void keep_checked_file_metadata(const FileMetadataHandle& block);
};

class State : public std::enable_shared_from_this<State> {
  struct Private {};

 public:
  State(Private, StateData header, vorn_base::types::Hash revision, bool rewrite_loaded_blocks);

  // --- record, header and tree ---------------------------------------------------
  static SharedState new_empty();
  static SharedState new_shared(StateData header, vorn_base::types::Hash revision, bool rewrite_loaded_blocks);

  StateData header() const;
  uint64_t revision_number() const;
  void set_revision_number(uint64_t number);
  vorn_base::types::Hash parent_self() const;
  void set_parent_self(vorn_base::types::Hash hash);
  vorn_base::types::Hash parent_other() const;
  void set_parent_other(vorn_base::types::Hash hash);
  std::pair<vorn_base::types::Hash, vorn_base::types::Hash> parents() const;
  vorn_base::types::Hash metadata_hash() const;
  void set_metadata_hash(vorn_base::types::Hash hash);
  void mark_dirty();
  bool is_dirty() const;
  vorn_base::types::Hash revision() const;
  vorn_base::types::Hash committed_revision() const;
  bool is_merge() const;
  bool is_conflict() const;
  bool is_cherry_pick() const;
  bool is_merge_or_cherry_pick_or_revert() const;
  void set_merge_conflict();
  void set_cherry_pick_conflict();
  void set_revert_conflict();
  void set_cherry_pick();
  void set_revert();
  void reset_merge_conflict_flags();
  bool reconciles_divergent_history(vorn_base::types::Hash revision) const;
  void reparent_onto(vorn_base::types::Hash parent);

  // The tree, read from the store or made fresh on first use; the first installed wins.
  StateResult<Tree> tree(SharedContext context);
  std::expected<Tree, StateErrors> tree_readonly() const;
  std::expected<void, StateErrors> set_delta_block(vorn_base::types::Hash hash, uint32_t count);
  StateResult<void> update_tree_root_hash(SharedContext context);

  // --- loading and stored lists ---------------------------------------------------
  static StateResult<SharedState> deserialize(SharedContext context, vorn_base::types::Hash address);
  // (current, staged when something is staged and differs, branch of the current anchor).
  static StateResult<std::tuple<SharedState, SharedState, vorn_base::types::Context>> deserialize_current_and_staged(
      SharedContext context);
  StateResult<vorn_base::types::Bytes> node_block_addresses(SharedContext context, vorn_base::types::Hash list_hash,
                                                            uint32_t block_count);
  StateResult<vorn_base::types::Bytes> read_node_block_addresses(SharedContext context,
                                                                 vorn_base::types::Hash list_hash,
                                                                 uint32_t block_count);
  StateResult<vorn_base::types::Bytes> file_metadata_addresses(SharedContext context, vorn_base::types::Hash list_hash,
                                                               uint32_t block_count);
  StateResult<vorn_base::types::Bytes> delta_block(SharedContext context);
  // The revision's metadata blob decoded; a State without one reads as the defaults.
  StateResult<revision::RevisionMetadata> revision_metadata(SharedContext context);
  // The branch named by the revision metadata; zero when there is none or it cannot be read.
  boost::asio::awaitable<vorn_base::types::Context> branch(SharedContext context);

  // --- blocks ------------------------------------------------------------------------
  StateResult<BlockHandle> block(uint32_t index, SharedContext context);
  boost::asio::awaitable<std::optional<BlockHandle>> try_block(uint32_t index, SharedContext context);
  StateResult<BlockHandle> block_with_nametable(uint32_t index, SharedContext context);
  StateResult<FileMetadataHandle> block_file_metadata(uint32_t index, SharedContext context);
  void block_modified(BlockHandle block, uint32_t index);
  void block_file_metadata_modified(FileMetadataHandle block, uint32_t index);
  platform::async::Semaphore& block_loading_permit(uint8_t low_byte);
  // Pre-fetches the State's own records (and file-metadata blocks when asked) into the local store.
  StateResult<void> cache_fragments(SharedContext context, bool with_file_metadata);
  // The name-data addresses of every loadable block, at most 256 loads in flight.
  boost::asio::awaitable<std::vector<vorn_base::types::Address>> block_name_addresses(SharedContext context,
                                                                                      uint32_t block_count);
  // Bookkeeping, for tests and diagnostics: (retained, modified node blocks).
  std::pair<size_t, size_t> block_counts() const;

  // --- allocation ----------------------------------------------------------------
  uint32_t unused_head() const;
  uint32_t block_count() const;
  boost::asio::awaitable<std::expected<platform::async::Permit, StateErrors>> acquire_unused();
  std::optional<std::pair<uint32_t, BlockHandle>> try_recycle_last_block();
  std::optional<uint32_t> try_grab_in(const BlockHandle& block, uint32_t index);
  void push_unused_block_list(uint32_t index, const BlockHandle& block);
  void retire_full_block(uint32_t index, const BlockHandle& block);
  std::expected<std::pair<uint32_t, BlockHandle>, StateErrors> allocate_fresh_block();
  // A zeroed slot marked modified; the id of the new node.
  StateResult<uint32_t> grab_node_slot(SharedContext context);

  // --- lookup and insertion ---------------------------------------------------------
  StateResult<node::Node> node(SharedContext context, uint32_t id);
  boost::asio::awaitable<std::optional<node::Node>> try_node(SharedContext context, uint32_t id);
  StateResult<uint32_t> find_subnode(SharedContext context, uint32_t parent, uint64_t name_hash);
  using LinkPair = std::pair<SharedContext, SharedState>;
  StateResult<std::pair<node::NodeLink, std::optional<LinkPair>>> find_relative(SharedContext context, std::string path,
                                                                                uint32_t start);
  StateResult<node::Node> find_node(SharedContext context, std::string path);
  // Links the new node at the head of the parent's chain.
  StateResult<uint32_t> node_add(SharedContext context, std::string name, node::Node node_template, uint32_t parent);

  // --- names and paths ------------------------------------------------------------------
  StateResult<node::NodeNameLock> node_name_ref(SharedContext context, uint32_t id);
  StateResult<std::optional<node::NodeNameLock>> node_name_ref_or_skip(SharedContext context, uint32_t id);
  StateResult<std::optional<std::pair<node::Node, node::NodeNameLock>>> node_and_name_or_skip(SharedContext context,
                                                                                              uint32_t id);
  StateResult<std::optional<std::string>> node_name_clone_or_skip(SharedContext context, uint32_t id);
  StateResult<std::optional<util::path::RelativePathBuf>> path_from_ancestor(SharedContext context, uint32_t id,
                                                                             uint32_t ancestor);
  StateResult<std::optional<util::path::RelativePath>> node_path_below(SharedContext context, uint32_t id,
                                                                       uint32_t ancestor);
  StateResult<std::string> node_path(SharedContext context, uint32_t id);

  // --- children -------------------------------------------------------------------------
  StateResult<std::vector<uint32_t>> node_children(SharedContext context, uint32_t id);
  StateResult<std::vector<std::pair<uint32_t, uint64_t>>> node_children_with_name_hash(SharedContext context,
                                                                                       uint32_t id);
  using ChildMap = std::function<void(uint32_t, const node::Node&)>;
  // Calls `map` for every child in chain order, following links.
  StateResult<void> node_children_map(SharedContext context, uint32_t id, ChildMap map);
  // Walks the chain from `first` until 0, INVALID or `stop_at` (not visited).
  StateResult<void> walk_children(SharedContext context, uint32_t parent, uint32_t first, uint32_t stop_at,
                                  const ChildMap& map);
  StateResult<StateChildrenNodes> collect_children_unsorted(SharedContext context, uint32_t parent,
                                                            bool include_deleted, bool follow_links);

  // --- marks -----------------------------------------------------------------------------
  // Marks the node and carries the plain mark up to the first ancestor that has it.
  StateResult<void> node_mark(SharedContext context, uint32_t id, uint16_t mark, bool force);
  StateResult<void> node_mark_dirty(SharedContext context, uint32_t id, uint16_t mark, bool force);
  // Clears the node's dirty mark and that of each ancestor left without a dirty child.
  StateResult<void> node_clear_dirty(SharedContext context, uint32_t id);
  StateResult<bool> node_has_dirty_children(SharedContext context, uint32_t id);
  StateResult<bool> node_has_staged_children(SharedContext context, uint32_t id);
  StateResult<bool> node_has_staged_or_dirty_children(SharedContext context, uint32_t id);
  StateResult<std::optional<NodeDelta>> node_delta(SharedContext context, uint32_t id);
  // Changes one record under its block's write lock; the first change of a
  // block registers it and marks the State modified. `change` must not block.
  StateResult<void> node_update(SharedContext context, uint32_t id, std::function<void(node::Node&)> change);
  // Frees the node's slot (the record keeps only Discarded) the same way.
  StateResult<void> node_discard_slot(SharedContext context, uint32_t id);

  // --- tracking ----------------------------------------------------------------------------
  StateResult<bool> tracks(SharedContext context, uint32_t id, uint16_t flags);
  StateResult<bool> holds_tracked_change(SharedContext context, uint32_t id, uint16_t flags);
  StateResult<bool> tracks_as(SharedContext context, uint32_t id, uint16_t flags, bool directory_wanted);
  // Kind: 1 file, 2 link, 0 directory.
  StateResult<bool> base_holds(SharedContext context, uint32_t id, uint32_t kind);
  // None when not found or not tracked; else whether the tracked node is a non-file.
  StateResult<std::optional<bool>> relative_path_tracked_as(SharedContext context, std::string path, uint32_t start);
  // How many times the base was loaded into the base cache (diagnostics and tests).
  size_t base_loads() const { return base_loads_.load(std::memory_order_relaxed); }

  // Repository-relative paths of dirty entries below `start`, also inside links.
  StateResult<std::vector<util::path::RelativePath>> collect_dirty_paths_linked(SharedContext context, uint32_t start,
                                                                                util::path::RelativePath base,
                                                                                uint64_t depth);

  // --- link registry ---------------------------------------------------------------------
  StateResult<std::vector<LinkReference>> link_list(SharedContext context);
  StateResult<std::vector<LinkReference>> serialized_link_list(SharedContext context);
  StateResult<LinkReference> link_find(SharedContext context, vorn_base::types::Partition repository, uint32_t node);
  StateResult<void> link_add(SharedContext context, vorn_base::types::Partition repository,
                             vorn_base::types::Partition branch, vorn_base::types::Hash revision, uint32_t node,
                             uint32_t flags);
  StateResult<void> link_update(SharedContext context, vorn_base::types::Partition repository, uint32_t node,
                                vorn_base::types::Hash revision, vorn_base::types::Partition branch);
  StateResult<void> link_remove(SharedContext context, vorn_base::types::Partition repository, uint32_t node);
  StateResult<void> link_remove_if_present(SharedContext context, vorn_base::types::Partition repository,
                                           uint32_t node);
  StateResult<node::NodeLink> find_node_link(SharedContext context, std::string path);

  // --- link merge state ---------------------------------------------------------------------
  StateResult<vorn_base::types::Hash> serialize_link_merge_state(SharedContext context,
                                                                 const std::vector<LinkMergeEntry>& entries);
  StateResult<std::vector<LinkMergeEntry>> deserialize_link_merge_state(SharedContext context);
  vorn_base::types::Hash link_merge_hash() const;
  void set_link_merge_hash(vorn_base::types::Hash hash);
  void clear_link_merge_state();

  // --- serialization -------------------------------------------------------------------
  // Writes what changed and the record; the State's (new) address.
  StateResult<vorn_base::types::Hash> serialize(SharedContext context);

 private:
  friend class BlockCursor;
  StateResult<BlockHandle> block_deserialize(uint32_t index, SharedContext context);
  StateResult<FileMetadataHandle> block_file_metadata_load(uint32_t index, SharedContext context);
  std::optional<BlockHandle> loaded_block(uint32_t index) const;
  std::optional<FileMetadataHandle> loaded_file_metadata_block(uint32_t index) const;
  StateResult<std::optional<FileMetadataHandle>> try_block_file_metadata_existing(uint32_t index,
                                                                                  SharedContext context);
  boost::asio::awaitable<void> release_node(SharedContext context, uint32_t id);
  // The mark walks; `dirty` picks the rule.
  StateResult<void> mark_walk(SharedContext context, uint32_t id, uint16_t mark, bool force, bool dirty);
  StateResult<bool> any_child_with(SharedContext context, uint32_t id, uint16_t mask);
  // Clears the dirty mark of `id`, unless `only_without_dirty_children` and a
  // child is dirty; no dirty mark set meanwhile is lost. The node's parent
  // when it was cleared, none when it kept its mark.
  StateResult<std::optional<uint32_t>> clear_dirty_one(SharedContext context, uint32_t id,
                                                       bool only_without_dirty_children);
  StateResult<SharedState> base_state(SharedContext context);
  // Loads the stored list into the cache when it is absent.
  StateResult<void> ensure_link_cache(SharedContext context);
  void release_serialized_blocks(const std::vector<std::pair<BlockHandle, uint32_t>>& nodes,
                                 const std::vector<std::pair<FileMetadataHandle, uint32_t>>& files);
  StateResult<void> rewrite_all_blocks(SharedContext context);
  // The written address list (its hash and bytes).
  StateResult<std::pair<vorn_base::types::Hash, vorn_base::types::Bytes>> write_node_blocks(
      SharedContext context, std::vector<std::pair<BlockHandle, uint32_t>> blocks, Tree tree);
  StateResult<std::pair<vorn_base::types::Hash, vorn_base::types::Bytes>> write_file_metadata_blocks(
      SharedContext context, std::vector<std::pair<FileMetadataHandle, uint32_t>> blocks, uint32_t count);

  mutable std::shared_mutex header_mu_;
  StateData header_;  // guarded by header_mu_

  mutable std::shared_mutex runtime_mu_;
  StateRuntime runtime_;                    // guarded by runtime_mu_
  std::atomic<size_t> retained_cursor_{0};  // replacements in the retention ring

  platform::async::Semaphore name_table_permit_{1};
  platform::async::Semaphore allocation_permit_{1};
  platform::async::Semaphore node_block_list_permit_{1};
  platform::async::Semaphore file_metadata_list_permit_{1};
  std::once_flag loading_permits_once_;
  std::vector<platform::async::Semaphore> loading_permits_;  // 256, made once on first use
  std::shared_ptr<nametable::NameTableSlot> name_table_;     // set once the tree is known, under runtime_mu_

  std::atomic<uint64_t> dirty_marks_{0};  // dirty marks written, see clear_dirty_one
  std::mutex base_mu_;
  std::optional<std::pair<vorn_base::types::Hash, SharedState>> base_cache_;  // guarded by base_mu_
  std::atomic<size_t> base_loads_{0};
};

// The link mounts of the items' registries (State, context, ancestor), each
// path once, joined to `prefix`.
StateResult<std::vector<LinkMountInfo>> collect_link_mounts(
    std::vector<std::tuple<SharedState, SharedContext, uint32_t>> items, util::path::RelativePath prefix);
// Whether `dir`/`name`/.vorn is a directory (symbolic links followed); any failure answers false.
boost::asio::awaitable<bool> is_nested_repository_root(std::filesystem::path& dir, std::string_view name);

// Name-hash order, smallest first; up to 20 entries equal hashes keep their order.
void named_node_sort(std::vector<StateNamedNode>& nodes);

// "7 -> 12 -> 9", "<empty>", at most 64 ids; never fails.
boost::asio::awaitable<std::string> format_parent_child_chain(SharedState state, SharedContext context,
                                                              uint32_t directory);

// Children in chain order, one block held at a time; links are not followed.
class StateNodeChildrenIterator {
 public:
  static StateResult<StateNodeChildrenIterator> create(SharedState state, SharedContext context, uint32_t parent);
  static StateResult<StateNodeChildrenIterator> from_parent(SharedState state, SharedContext context,
                                                            const node::Node& parent_node, uint32_t parent);
  // None at the end.
  StateResult<std::optional<std::pair<uint32_t, node::Node>>> next();

 protected:
  StateNodeChildrenIterator(SharedState state, SharedContext context, uint32_t parent)
      : state_(std::move(state)),
        context_(std::move(context)),
        guard_(node::SiblingCycleGuard::for_parent(parent)),
        parent_(parent) {}
  std::optional<uint32_t> next_;
  SharedState state_;
  SharedContext context_;
  BlockHandle block_;
  uint64_t block_index_ = 0;
  node::SiblingCycleGuard guard_;
  uint32_t parent_ = 0;
};

// The same with names; `next` skips a child whose name cannot be read, with a log line.
class StateNodeChildrenWithNameIterator : private StateNodeChildrenIterator {
 public:
  static StateResult<StateNodeChildrenWithNameIterator> create(SharedState state, SharedContext context,
                                                               uint32_t parent);
  // Drop the name before writing to its block or calling next again.
  StateResult<std::optional<std::tuple<uint32_t, node::Node, node::NodeNameLock>>> next();
  // The next child with its stored name bytes appended to `names` as they
  // are (only their bounds checked), as the directory hash takes them: a
  // name that breaks the name rules still counts, and a name outside its
  // block's name area fails the walk.
  StateResult<std::optional<std::pair<uint32_t, node::Node>>> next_with_name_bytes(std::vector<uint8_t>& names);

 private:
  using StateNodeChildrenIterator::StateNodeChildrenIterator;
};

// Many nodes of mostly one block without a lookup per node.
class BlockCursor {
 public:
  static StateResult<BlockCursor> open(SharedState state, SharedContext context, uint32_t id);
  StateResult<node::Node> node(uint32_t id);

 private:
  BlockCursor(SharedState state, SharedContext context) : state_(std::move(state)), context_(std::move(context)) {}
  SharedState state_;
  SharedContext context_;
  BlockHandle block_;
  uint32_t index_ = 0;
};

// A known node of a known State, resolving paths below it.
struct NodeMapping {
  SharedContext repository;
  SharedState state;
  util::path::RelativePath path;
  uint32_t node = 0;

  static NodeMapping root(SharedContext repository, SharedState state);
  // The default NodeLink when the path is not below `path` or is not found.
  boost::asio::awaitable<node::NodeLink> node_at(util::path::RelativePath at) const;
  std::string debug_string() const;
};

}  // namespace vorn_revision::state
