// Staging from the working tree: one path, one directory with everything
// below it, or one entry against its node. What is on disk is written into
// the staged State; nothing hashes content (commit does that), a file is only
// compared with its node (size, time record, content when those cannot tell).
//
//   auto stats = std::make_shared<StageStats>();
//   auto queue = std::make_shared<DiscardQueue>(current, context);
//   auto link = co_await stage_filesystem_path(NodeMapping::root(context, staged), path, op, stats, {}, {}, queue);
//   co_await queue->apply(staged);   // once every path is staged
//
// Child directories are staged in tasks while one of the process-wide
// permits (one per processor) can be taken without waiting, otherwise in
// place. A path or directory inside a linked repository is staged into that
// repository's working State, the one the command's `LinkTracker` holds for
// it, and the tracker learns which of them changed (the command re-pins
// their links afterwards); a walk without a tracker refuses to enter a link,
// as nothing would keep what it staged there. A walk lists its child
// directories ahead, several to one job, so their walks find their listings
// taken. Letter case: two entries of one directory that
// differ only by case fail that directory before any of its entries is staged, and staging never renames, merges or
// drops a user's entry to settle case (see util/path.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::stage {

using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::SharedOperation;

// Nodes that staging created for nothing, discarded with their subtrees once
// the command's paths are all staged. `committed` is the command's current
// State: what it holds is never dropped.
class DiscardQueue {
 public:
  DiscardQueue(SharedState committed, SharedContext context)
      : committed_(std::move(committed)), context_(std::move(context)) {}
  const SharedState& committed() const noexcept { return committed_; }
  void push(uint32_t id);
  std::vector<uint32_t> take();
  // Discards what was queued from `staged`.
  StageResult<void> apply(SharedState staged);

 private:
  SharedState committed_;
  SharedContext context_;
  mutable std::mutex mu_;
  std::vector<uint32_t> nodes_;  // guarded by mu_
};

// What a caller knows of the child node of an entry's name.
struct ChildClaim {
  enum class Kind : uint8_t { Unknown, Absent, Node };
  Kind kind = Kind::Unknown;
  uint32_t id = node::NO_NODE;
  static ChildClaim unknown() { return {}; }
  static ChildClaim absent() { return {.kind = Kind::Absent}; }
  static ChildClaim of(uint32_t id) { return {.kind = Kind::Node, .id = id}; }
  static ChildClaim from(std::optional<uint32_t> id) { return id ? of(*id) : absent(); }
};

// The node that stands for a staged entry (NO_NODE with zero repository and
// revision when skipped), the filter states for its children, and whether
// this staging added the directory.
struct StagedEntry {
  node::NodeLink link;
  filter::FilterStates states;
  bool added_directory = false;
};

using SharedTracker = std::shared_ptr<link::LinkTracker>;

struct NodeStageArgs {
  std::string name;  // as on disk
  ChildClaim claim;
  FileInfo info;
  SharedOperation operation;
  SharedContext context;
  SharedState state;
  RelativePath parent_path;
  uint32_t parent = 0;
  filter::FilterStates parent_states;
  StageOptions options;
  std::shared_ptr<StageStats> stats;
  SharedTracker tracker;  // none: nothing learns of linked changes
};

// One working-tree entry against its node: added, modified, replaced on a
// kind change, moved on a case change (`Rename`), or left as it is.
// `args` must outlive the awaiting.
StageResult<StagedEntry> stage_node_from_metadata(const NodeStageArgs& args);
// An excluded entry whose node (if any) is of the other kind: that node's
// deletion is staged.
StageResult<void> stage_replaced_node(ChildClaim claim, SharedContext context, SharedState state,
                                      RelativePath entry_path, uint32_t parent, bool not_directory,
                                      filter::FilterStates states, uint16_t node_flags, StageStats& stats,
                                      link::LinkTracker* tracker = nullptr);
// No node, or one added and never committed (DirtyAdd).
StageResult<bool> is_uncommitted_child(std::optional<uint32_t> id, SharedContext context, SharedState state);
// Only a not-found answer is "absent"; a path that cannot be examined counts as present.
boost::asio::awaitable<bool> is_on_disk(SharedOperation operation, RelativePath path);

// A directory's staged children, by name hash and in State order.
class DirectoryChildren {
 public:
  static DirectoryChildren from(std::vector<std::pair<uint32_t, uint64_t>> children);
  // The first unclaimed child of that hash, claimed now.
  std::optional<uint32_t> claim(uint64_t hash);
  // A child of that hash claimed before (a second entry folding to one name).
  std::optional<uint32_t> claimed_before(uint64_t hash) const;
  const std::vector<uint32_t>& slots() const noexcept { return slots_; }
  std::optional<uint32_t> first() const noexcept { return first_; }
  // Where a search of the children added since the listing stops: the head
  // the last search began at, else the listing's first child (NO_NODE: none).
  uint32_t walk_stop() const noexcept;
  // A search from `head` to walk_stop() met these children, head first.
  void walked(uint32_t head, const std::vector<std::pair<uint64_t, uint32_t>>& newest_first);
  // The newest child of that hash that searches met.
  std::optional<uint32_t> added(uint64_t hash) const;

 private:
  struct Entry {
    uint64_t hash;
    uint32_t position;
    uint32_t id;
  };
  std::vector<Entry> by_hash_;
  std::vector<std::pair<uint32_t, uint64_t>> listed_;  // (id, hash) in State order
  std::vector<uint64_t> shared_hashes_;                // those of more than one child, ascending
  std::vector<uint32_t> slots_;                        // NO_NODE once claimed
  // The positions next to the last claim, tried before a search: a listing
  // in the order the children were staged in meets them one after another,
  // one way round or the other.
  std::array<uint32_t, 2> next_{};
  std::vector<uint32_t> original_;
  std::optional<uint32_t> first_;
  std::optional<uint32_t> walked_head_;
  std::unordered_map<uint64_t, uint32_t> added_;  // name hash -> newest child met by a search
};

inline constexpr uint32_t kClaimedSlot = node::NO_NODE;

// The permits of child-directory tasks: one per processor, at least one.
size_t directory_task_permits();

// A disk entry paired with its staged child: the listing first, then children
// added since the listing was taken, then one claimed before.
StageResult<std::optional<uint32_t>> claim_child(SharedContext context, SharedState state, DirectoryChildren& children,
                                                 uint64_t hash, uint32_t parent);

// The first error wins; successes are or-ed.
void fold_child(std::expected<bool, StageError>& into, std::expected<bool, StageError> child);

// A directory's listing, taken by its parent's walk before its own began.
struct ListedDirectory {
  RelativePath path;
  std::expected<fs::filesystem_provider::DirectoryListing, fs::filesystem_provider::FsError> listing;
};

struct DirectoryStageArgs {
  SharedOperation operation;
  SharedContext context;
  SharedState state;
  std::filesystem::path absolute_path;
  RelativePath relative_path;
  uint32_t node = 0;
  filter::FilterStates states;
  StageOptions options;
  std::shared_ptr<StageStats> stats;
  std::shared_ptr<const std::vector<std::string>> layer_mask;
  std::shared_ptr<DiscardQueue> discards;
  SharedTracker tracker;
  std::shared_ptr<ListedDirectory> listed;  // used only when it is this directory's; none: listed by the walk
};

// The directory and everything below it; whether anything below was kept.
StageResult<bool> stage_directory(DirectoryStageArgs args);

// One path below the mapping's anchor, present or absent. A NodeLink with a
// zero repository when nothing was staged there (NO_NODE: the filter
// excluded it); inside a linked repository it names that repository.
// `prefixes` are on-disk spellings of directories below the mapping's anchor
// that the command resolved once for all its walks.
StageResult<node::NodeLink> stage_filesystem_path(state::NodeMapping mapping, RelativePath path,
                                                  SharedOperation operation, std::shared_ptr<StageStats> stats,
                                                  StageOptions options,
                                                  std::shared_ptr<const std::vector<std::string>> layer_mask,
                                                  std::shared_ptr<DiscardQueue> discards,
                                                  SharedTracker tracker = nullptr,
                                                  std::shared_ptr<const util::fs::ResolvedPrefixes> prefixes = nullptr);

}  // namespace vorn_revision::stage
