// The check of a change list against the working tree before anything is
// written: each change is realized, dropped because the disk already holds
// its result, dropped so a local change survives, or the sync is refused.
#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/fs/realize.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/state/os_diff.h"

namespace vorn_revision::fs::realize {

namespace {

namespace pa = platform::async;
using change::FileAction;
using filesystem_provider::NodeComparison;
using revision::sync::forwarded;
using revision::sync::from_fs;
using revision::sync::passed_on;
using vorn_base::log::Level;

// The same string as kStateTarget, so filtering the log by this target shows the delta and the
// verification lines together.
constexpr const char* kVerifyTarget = "vorn_revision::fs::realize";

// The error carries no path. Each place that returns it logs the path first, and a new caller has
// to do the same or the user cannot tell which file blocked the sync.
SyncError refused() { return SyncError(vorn_base::error::LocalModifications{}); }

// A lookup can report an absent node in two ways, as 0 or as NO_NODE, and both have to be tested
// before the id is loaded.
bool is_missing(uint32_t id) { return id == 0 || id == node::NO_NODE; }

// The check of one change. In the SyncResult<bool> answers that decide it, true means realize the
// change, false means drop it, and an error refuses the sync; holds_replaced is different and
// answers a plain question.
struct Check {
  // A reference, because run() reports through the change's flags. The owner has to outlive every
  // suspension of the check; verify_one does this by keeping its copy in its own coroutine frame.
  NodeChange& change;
  SharedContext context;
  SharedOperation operation;
  // The root of the current revision, used to find what that revision holds at a path when the
  // change starts from another one.
  state::NodeMapping mapping;
  std::shared_ptr<const IncomingMoves> moves;
  uint16_t diff_options;
  // When set, a conflict is settled in favour of the disk: the change is dropped where it would
  // otherwise be refused or written over the local state.
  bool forward_changes;

  const RelativePath& path() const { return change.path(); }

  // The disk already holds what arrives: its executable bit follows the
  // incoming node and its time is recorded so later scans trust it.
  SyncResult<bool> carry_and_skip(const FileInfo& info, const node::Node& incoming) {
    // With KEEP_LOCAL_MODE set, the user's own executable bit wins and only the time is handled.
    if ((change.flags & KEEP_LOCAL_MODE) == 0) {
      // When the disk gives no executable bit, the incoming bit stands in for it, so no difference
      // is seen. For an incoming mode of 0755 the low bit is 1 and current becomes 1 as well.
      const uint16_t current = info.executable ? (*info.executable ? 1 : 0) : static_cast<uint16_t>(incoming.mode & 1);
      auto carrying = carry_file_mode(operation, path(), current, incoming.mode);
      if (auto done = co_await std::move(carrying); !done) co_return std::unexpected(std::move(done).error());
    }
    auto reading = operation->clock_floor(context);
    const uint64_t floor = co_await std::move(reading);
    const uint64_t mtime = info.kind == FileInfo::Kind::File ? info.mtime : 0;
    // Only a time strictly below the floor is recorded. With a floor of 100, a file stamped 99 is
    // recorded and one stamped 100 is not, so the latter's time is not taken as proof of its
    // content.
    if (mtime < floor) operation->record_modified_time(*change.from.mapping.repository, path(), mtime);
    // False because the content is already in place and no write is left to do.
    co_return false;
  }

  // Whether the file still holds the content the change starts from, in which case overwriting it
  // loses no local work. This matters when the change starts from a revision other than the
  // current one: current holds B, the change goes from A to C, and the disk holds A.
  SyncResult<bool> holds_replaced(const FileInfo& info, const std::optional<node::Node>& measured, bool compared,
                                  const node::Node& incoming) {
    if (!change.from.has_node()) co_return false;
    auto loading = change.from.get_node();
    auto start = co_await std::move(loading);
    if (!start)
      co_return std::unexpected(forwarded(std::move(start).error(), "Failed loading the node the change starts from"));
    if (!start->is_file()) co_return false;
    // The file was already found modified against this very node, since run() returns earlier for
    // an unmodified one. Reading it again could not give a different answer.
    if (measured && compared && start->address == measured->address) co_return false;
    // Both ways into this method have already established that the file does not hold the incoming
    // content, so a start node with the same address cannot match either.
    if (start->address == incoming.address) co_return false;
    auto comparing = state::file_matches_node(
        info.size, *start, path(), std::make_shared<vorn_storage::write::ContentHashes>(), operation, context);
    auto compared_start = co_await std::move(comparing);
    if (!compared_start) {
      co_return std::unexpected(forwarded(std::move(compared_start).error(),
                                          "Failed to compare the file to the node the change starts from"));
    }
    // CannotTell counts as no, so a file that could not be read is treated as local work and not
    // overwritten.
    co_return *compared_start == NodeComparison::Holds;
  }

  // Decides about a file known to differ from the incoming node. Forwarding is tested first and
  // avoids another read of the file; then content equal to the start node allows the write;
  // whatever is left is local work and refuses the sync.
  SyncResult<bool> local_work_rule(const FileInfo& info, const std::optional<node::Node>& measured, bool compared,
                                   const node::Node& incoming) {
    if (forward_changes) {
      VORN_LOG(Level::Info, kVerifyTarget, "Keeping modified file as locally modified: {}", path().as_str());
      co_return false;
    }
    auto testing = holds_replaced(info, measured, compared, incoming);
    auto replaced = co_await std::move(testing);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    if (*replaced) co_return true;
    VORN_LOG(Level::Error, kVerifyTarget,
             "File has local changes: {} (incoming size {} bytes, file system size {} bytes)", path().as_str(),
             incoming.size, info.size);
    co_return std::unexpected(refused());
  }

  // Reached for a file on disk that was modified or had no file node to be compared with. The
  // incoming content is tried first, so a user who already made the same edit is not refused.
  SyncResult<bool> local_file_check(const FileInfo& info, const std::optional<node::Node>& measured, bool compared,
                                    const node::Node& incoming) {
    // The current revision already holds the incoming content and the file was found to differ
    // from it, so a second comparison is skipped.
    if (measured && compared && measured->address == incoming.address) {
      auto pending13 = local_work_rule(info, measured, compared, incoming);
      co_return co_await std::move(pending13);
    }
    auto comparing = state::file_matches_node(
        info.size, incoming, path(), std::make_shared<vorn_storage::write::ContentHashes>(), operation, context);
    auto answer = co_await std::move(comparing);
    if (!answer)
      co_return std::unexpected(
          forwarded(std::move(answer).error(), "Failed to compare the file to the incoming node"));
    switch (*answer) {
      case NodeComparison::Holds: {
        auto pending14 = carry_and_skip(info, incoming);
        co_return co_await std::move(pending14);
      }
      case NodeComparison::Differs: {
        auto pending15 = local_work_rule(info, measured, compared, incoming);
        co_return co_await std::move(pending15);
      }
      // An unreadable file is neither dropped nor overwritten on a guess: it leaves the switch and
      // ends in the error below.
      case NodeComparison::CannotTell: break;
    }
    co_return std::unexpected(SyncError::internal(
        fmt::format("Failed to read {} to compare it against the incoming revision", path().as_str())));
  }

  // Whether one entry of a scan below a deleted directory holds local work.
  boost::asio::awaitable<bool> holds_local_work(const NodeChange& entry, bool consult_moves) {
    // Entries run from the revision to the disk. An Add is therefore something the revision does
    // not know, and it is not counted as local work here.
    switch (entry.action) {
      case FileAction::Add: co_return false;
      case FileAction::Delete: {
        // The path is probed again because a file that is really gone holds nothing to lose. It
        // counts only when the probe still finds something there.
        auto probing = operation->file_info(entry.path());
        auto info = co_await std::move(probing);
        co_return info && info->kind != FileInfo::Kind::NotExist;
      }
      default: break;
    }
    if (entry.is_case_variant()) co_return false;
    // The caller passes false once work has been found. The sync is refused by then, so later
    // entries are listed without the cost of reading their content.
    if (!consult_moves) co_return true;
    // The file may already hold what an incoming move brings. Without a move for the path, the
    // difference can only be the user's.
    const NodeChange* move = moves->carrying(entry.path().as_str());
    if (!move) co_return true;
    auto loading = move->to.get_node();
    auto incoming = co_await std::move(loading);
    // From here on every doubt counts as local work: a node that fails to load, a path that is no
    // longer a file, or a comparison that cannot tell.
    if (!incoming) co_return true;
    auto probing = operation->file_info(entry.path());
    auto info = co_await std::move(probing);
    if (!info || info->kind != FileInfo::Kind::File) co_return true;
    auto comparing =
        state::file_matches_node(info->size, *incoming, entry.path(),
                                 std::make_shared<vorn_storage::write::ContentHashes>(), operation, context);
    auto answer = co_await std::move(comparing);
    co_return !answer || *answer != NodeComparison::Holds;
  }

  // A linked repository's mount: its files are those of the pinned tree.
  SyncResult<std::optional<state::NodeMapping>> mount_mapping() {
    // No value means the change does not start from a link, and the caller then keeps its ordinary
    // mappings.
    if ((change.from.flags & node::NodeFlags::Link) == 0) co_return std::nullopt;
    auto loading = change.from.get_node();
    auto mount = co_await std::move(loading);
    if (!mount) co_return std::unexpected(forwarded(std::move(mount).error(), "Failed loading the link node"));
    vorn_base::types::Partition repository;
    // A link node's address is read in a special way: its context holds the bytes of the linked
    // repository's id and its hash is the pinned revision. Together with the child node they name
    // the tree to open.
    repository.bytes = mount->address.context.bytes;
    const node::NodeLink pinned{mount->child, repository, mount->address.hash};
    auto opening = node::NodeLink::open(pinned, change.from.mapping.repository);
    auto opened = co_await std::move(opening);
    if (!opened) {
      co_return std::unexpected(forwarded(std::move(opened).error(),
                                          fmt::format("Failed to deserialize state {}", pinned.revision.to_string())));
    }
    co_return state::NodeMapping{opened->first, opened->second, path(), mount->child};
  }

  // Scans the directory that is about to go and refuses the sync if anything below it is local
  // work. It reads the stream to the end instead of stopping at the first hit, so the log lists
  // all the entries found.
  SyncResult<bool> deleted_directory_check() {
    auto pending16 = mapping.node_at(path());
    auto link = co_await std::move(pending16);
    auto resolving = node::NodeLink::resolve(link, mapping.repository, mapping.state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      co_return std::unexpected(forwarded(std::move(resolved).error(),
                                          fmt::format("Failed to deserialize state {}", link.revision.to_string())));
    }
    state::NodeMapping second{resolved->first, resolved->second, path(), link.node};
    auto mounting = mount_mapping();
    auto mounted = co_await std::move(mounting);
    if (!mounted) co_return std::unexpected(std::move(mounted).error());
    state::NodeMapping first = *mounted ? **mounted : change.from.mapping;
    // For a mount both sides become the pinned tree. Otherwise the scan would measure the linked
    // files against the outer repository, which holds only the link.
    if (*mounted) second = **mounted;
    state::SettleOptions settle;
    settle.kind = state::ScanKind::Verify;
    auto stream = state::diff_filesystem_subtree(first, second, path(), operation, {}, settle, diff_options);
    auto started = co_await std::move(stream);
    if (!started) co_return std::unexpected(passed_on(std::move(started).error()));
    bool found_work = false;
    for (;;) {
      auto receiving = started->next();
      auto entry = co_await std::move(receiving);
      if (!entry) break;
      // The second argument turns off the move lookup after the first hit.
      auto pending17 = holds_local_work(*entry, !found_work);
      const bool work = co_await std::move(pending17);
      if (!work) continue;
      // The headline with the directory's path is logged once, ahead of the first entry, and the
      // entries follow it.
      if (!found_work) {
        VORN_LOG(Level::Error, kVerifyTarget, "Deleted directory has modified files in file system: {}",
                 path().as_str());
      }
      found_work = true;
      // This probe serves the log only, so its failure is noted and does not change the verdict.
      auto probing = operation->file_info(entry->path());
      auto info = co_await std::move(probing);
      const std::string_view letter = change::as_string_short(entry->action);
      if (!info) {
        VORN_LOG(Level::Info, kVerifyTarget, "  Failed to get local file info");
      } else if (info->kind == FileInfo::Kind::Directory) {
        VORN_LOG(Level::Info, kVerifyTarget, "  {} {}/", letter, entry->path().as_str());
      } else {
        VORN_LOG(Level::Info, kVerifyTarget, "  {} {} : size {} mtime {}", letter, entry->path().as_str(), info->size,
                 info->mtime);
      }
      if (entry->from.has_node()) {
        auto loading = entry->from.get_node();
        auto start = co_await std::move(loading);
        if (start) {
          VORN_LOG(Level::Info, kVerifyTarget, "  Revision state   : mode {:o} size {} hash {}", start->mode,
                   start->size, start->address.hash.to_string());
        } else {
          VORN_LOG(Level::Info, kVerifyTarget, "  Revision state node block deserialize failed");
        }
      }
    }
    // An empty next() ends the loop but does not say whether the scan completed. A scan error
    // shows here, and it is tested before found_work so that a broken scan is not reported as a
    // verdict.
    auto finishing = state::ChangeStream<state::FilesystemDiffStats>::finish(std::move(*started));
    auto finished = co_await std::move(finishing);
    if (!finished) {
      co_return std::unexpected(forwarded(std::move(finished).error(),
                                          "Failed to calculate delta changes between file system and target state"));
    }
    if (found_work) co_return std::unexpected(refused());
    co_return true;
  }

  // Gathers facts first and decides afterwards: what is on disk, which node to measure it against,
  // whether it was modified, and whose mode counts. The decisions below rely on earlier returns,
  // so their order matters.
  SyncResult<bool> run() {
    // Comes before any access to the disk, so a path that would leave the working tree is not even
    // probed.
    if (auto checked = check_path(path()); !checked) co_return std::unexpected(std::move(checked).error());
    // A path below something that is now a file comes back as NotExist and not as an error, so it
    // follows the missing-file rules below.
    auto probing = probe_path(operation, path());
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(std::move(probed).error());
    const FileInfo info = *probed;

    // The node the current revision holds at the path.
    std::optional<node::Node> measured;
    // held records that the current revision itself vouches for the path; use_start records that
    // measured was taken from the change's from side. They differ when only the start node is
    // available, and then held stays false.
    bool held = false;
    bool use_start = false;
    if (info.kind != FileInfo::Kind::NotExist) {
      const bool has_start = change.from.has_node();
      // If the change starts from the current revision, its from node is the one wanted and the
      // tree lookup can be skipped.
      if (change.from.mapping.state && mapping.state &&
          change.from.mapping.state->revision() == mapping.state->revision()) {
        use_start = has_start;
        held = true;
      } else {
        auto pending18 = mapping.node_at(path());
        auto link = co_await std::move(pending18);
        if (!is_missing(link.node)) {
          auto resolving = node::NodeLink::resolve(link, mapping.repository, mapping.state);
          auto resolved = co_await std::move(resolving);
          if (!resolved) {
            co_return std::unexpected(forwarded(
                std::move(resolved).error(), fmt::format("Failed to deserialize state {}", link.revision.to_string())));
          }
          auto loading = resolved->second->node(resolved->first, link.node);
          auto loaded = co_await std::move(loading);
          if (!loaded)
            co_return std::unexpected(
                forwarded(std::move(loaded).error(), "Failed loading the node the current revision holds"));
          measured = *loaded;
          held = true;
        } else {
          // The current revision has nothing at this path, so the start node is the best yardstick
          // left. With no start node either, measured stays empty and the file counts as
          // uncompared.
          use_start = has_start;
        }
      }
      if (use_start) {
        auto loading = change.from.get_node();
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "Failed to find node"));
        measured = *loaded;
      }
    }

    bool compared = false;
    bool modified = false;
    bool mode_differs = false;
    // Only file against file is compared. In other pairings, such as a directory where the
    // revision has a file, compared stays false and the rules below go by kind.
    if (info.kind == FileInfo::Kind::File && measured && measured->is_file()) {
      auto comparing = state::file_modified_against_node(info.mtime, info.size, context, *measured, path(), operation,
                                                         std::make_shared<vorn_storage::write::ContentHashes>(), true);
      auto answer = co_await std::move(comparing);
      if (!answer) co_return std::unexpected(forwarded(std::move(answer).error(), "Failed to check file modification"));
      compared = true;
      modified = state::is_modified(*answer);
      mode_differs = info.mode_differs_from((measured->mode & 1) != 0);
      // An inconclusive answer lets the change through but says nothing of
      // what the file holds.
      const bool known =
          *answer == state::FileModification::UnchangedByTime || *answer == state::FileModification::UnchangedByContent;
      // The flag claims that the disk holds the start node's content, so measured has to be that
      // node and the answer has to be a definite unchanged.
      if (use_start && known) change.flags |= HOLDS_START;
    }

    // The working tree's own mode.
    bool own_mode = mode_differs && compared;
    // The mode of a moved file is judged at its old path. With a from mode of 0644 the low bit is
    // 0, so an executable file there means the user changed the bit.
    if (change.action == FileAction::Move && !change.from.path().is_root()) {
      auto source_probing = probe_path(operation, change.from.path());
      auto source = co_await std::move(source_probing);
      if (!source) co_return std::unexpected(std::move(source).error());
      // If the source is no file or its bit is unknown, the result from the destination stands.
      if (source->kind == FileInfo::Kind::File && source->executable) {
        own_mode = *source->executable != ((change.from.mode & 1) != 0);
      }
    }
    if (own_mode) change.flags |= KEEP_LOCAL_MODE;

    const FileAction action = change.action;
    // Nothing on disk can be overwritten. An Add or Delete goes on even when forwarding; for other
    // actions the absence is a local deletion, which forwarding keeps and a normal sync undoes by
    // writing the file again.
    if (info.kind == FileInfo::Kind::NotExist) {
      if (action == FileAction::Add || action == FileAction::Delete) co_return true;
      if (forward_changes) {
        VORN_LOG(Level::Info, kVerifyTarget, "Keeping modified file as locally deleted: {}", path().as_str());
        co_return false;
      }
      co_return true;
    }
    // The file shows no local change, so no later branch may refuse it. From here on, compared
    // being true also implies modified.
    if (compared && !modified) {
      // A Keep can be skipped only if the current revision holds the node and its hash is not
      // zero, since a zero hash gives no identity to compare.
      if (action == FileAction::Keep && held && measured && !measured->address.hash.is_zero()) {
        auto loading = change.to.get_node();
        auto incoming = co_await std::move(loading);
        if (!incoming) co_return std::unexpected(forwarded(std::move(incoming).error(), "Failed loading node"));
        // The whole address: the same bytes under another identity are written again.
        const auto wanted = change.to.address.hash.is_zero() ? incoming->address : change.to.address;
        if (wanted != measured->address) co_return true;
        auto pending19 = carry_and_skip(info, *incoming);
        co_return co_await std::move(pending19);
      }
      co_return true;
    }
    // A linked repository's mount that goes away is checked like any deleted
    // directory: uncommitted work inside the linked tree must not be lost.
    if (action == FileAction::Delete) {
      // An unmodified file has already returned, so this one is either edited or has no file node
      // to compare with, and deleting it could lose work.
      if (info.kind == FileInfo::Kind::File) {
        if (forward_changes) {
          VORN_LOG(Level::Info, kVerifyTarget, "Keeping deleted file as locally modified: {}", path().as_str());
          co_return false;
        }
        VORN_LOG(Level::Error, kVerifyTarget, "Deleted file is currently modified in file system: {}", path().as_str());
        co_return std::unexpected(refused());
      }
      if (forward_changes) {
        VORN_LOG(Level::Info, kVerifyTarget, "Keeping modified/deleted file as a local directory: {}", path().as_str());
        co_return false;
      }
      auto pending20 = deleted_directory_check();
      co_return co_await std::move(pending20);
    }
    // Deletes have all returned above, so the remaining actions have a to side to load.
    auto loading = change.to.get_node();
    auto incoming = co_await std::move(loading);
    if (!incoming) co_return std::unexpected(forwarded(std::move(incoming).error(), "Failed loading node"));
    // A link pointed at another repository replaces the whole mount: the old
    // linked tree is removed as a deleted one would be, so it gets the same check.
    if (info.kind == FileInfo::Kind::Directory && (change.from.flags & node::NodeFlags::Link) != 0 &&
        incoming->is_link() && change.from.address.context != incoming->address.context) {
      if (forward_changes) {
        VORN_LOG(Level::Info, kVerifyTarget, "Keeping modified link mount as a local directory: {}", path().as_str());
        co_return false;
      }
      auto pending23 = deleted_directory_check();
      co_return co_await std::move(pending23);
    }
    if (info.kind == FileInfo::Kind::File) {
      if (incoming->is_file()) {
        auto pending21 = local_file_check(info, measured, compared, *incoming);
        co_return co_await std::move(pending21);
      }
      if (forward_changes) {
        VORN_LOG(Level::Info, kVerifyTarget, "Keeping created directory as a locally modified file: {}",
                 path().as_str());
        co_return false;
      }
      co_return true;
    }
    // Here the disk holds something other than a file. Forwarding keeps it in place when a file
    // would arrive.
    if (incoming->is_file() && forward_changes) {
      VORN_LOG(Level::Info, kVerifyTarget, "Keeping modified/deleted file as a local directory: {}", path().as_str());
      co_return false;
    }
    co_return true;
  }
};

using Verdict = std::expected<std::optional<std::pair<size_t, uint16_t>>, SyncError>;

// The check of change `index` on a copy of it: its index and flags when it is realized.
boost::asio::awaitable<Verdict> verify_one(std::shared_ptr<const SyncVerifyArgs> args,
                                           std::shared_ptr<const IncomingMoves> moves, size_t index) {
  // The list is const and shared between tasks, so each task checks its own copy. The pointer
  // keeps that copy alive while the check, which refers to it, is suspended.
  auto copy = std::make_unique<NodeChange>((*args->changes)[index]);
  auto checking = verify_filesystem(*copy, args->context, args->operation, args->mapping, std::move(moves),
                                    args->options->diff_options, args->options->forward_changes);
  auto kept = co_await std::move(checking);
  // The default value is success without a pair, which stands for a dropped change. The index
  // travels along because tasks finish in no fixed order.
  Verdict verdict;
  if (!kept) {
    verdict = std::unexpected(std::move(kept).error());
  } else if (*kept) {
    verdict = std::pair{index, copy->flags};
  }
  co_return verdict;
}

}  // namespace

SyncResult<bool> verify_filesystem(NodeChange& change, SharedContext context, SharedOperation operation,
                                   state::NodeMapping mapping, std::shared_ptr<const IncomingMoves> moves,
                                   uint16_t diff_options, bool forward_changes) {
  Check check{change,           std::move(context), std::move(operation), std::move(mapping),
              std::move(moves), diff_options,       forward_changes};
  auto pending22 = check.run();
  // Awaited here and not returned as an awaitable, because run() uses the local check object,
  // which lives in this coroutine's frame.
  co_return co_await std::move(pending22);
}

SyncResult<SharedChanges> verify_filesystem_for_changes(std::shared_ptr<const SyncVerifyArgs> args) {
  const auto& changes = args->changes;
  // One slot per change, indexed by its place in the list; an empty slot means dropped. Tasks can
  // finish in any order without disturbing the result.
  std::vector<std::optional<uint16_t>> flags(changes->size());
  auto moves = std::make_shared<const IncomingMoves>(changes);
  pa::JoinSet<Verdict> tasks;
  // Only the first failure to be joined is returned. The others still run to their end, so their
  // log lines appear too.
  std::optional<SyncError> first;
  // Separates two layers of failure: a task that did not complete, and a completed check that
  // returned an error. Either one leaves the slot empty.
  auto take = [&](std::expected<Verdict, pa::JoinError>&& joined) {
    if (!joined) {
      if (!first) first.emplace(SyncError::internal_with_context(std::move(joined).error(), "Recursion task failed"));
      return;
    }
    if (!*joined) {
      if (!first) first.emplace(std::move(*joined).error());
      return;
    }
    if (auto kept = **joined) flags[kept->first] = kept->second;
  };
  const auto runtime = vorn_base::runtime::core_runtime();
  for (size_t i = 0; i < changes->size(); ++i) {
    tasks.spawn(runtime, verify_one(args, moves, i), pa::Locals::current());
    // Caps the checks in flight. If the limit were 4, the fifth spawn would wait for one task to
    // be joined before the loop went on.
    while (tasks.size() > VERIFY_TASKS_IN_FLIGHT) {
      auto joining = tasks.join_next();
      auto joined = co_await std::move(joining);
      if (!joined) break;
      take(std::move(*joined));
    }
  }
  // Collects the tasks still running. Returning early would leave changes without a verdict.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    take(std::move(*joined));
  }
  if (first) co_return std::unexpected(std::move(*first));
  auto kept = std::make_shared<ChangeList>();
  for (size_t i = 0; i < changes->size(); ++i) {
    // Tests for a stored value, not for nonzero flags. Slots of [5, empty, 0] keep the first and
    // third changes, the third with no flag set.
    if (!flags[i]) continue;
    kept->push_back((*changes)[i]);
    // Flags are all that is brought back from the checked copies. Anything else a check altered on
    // its copy would be lost here.
    kept->back().flags = *flags[i];
  }
  // Hands the list on in path order, whatever order the caller's list had.
  change::sort_by_path(*kept);
  co_return SharedChanges(std::move(kept));
}

}  // namespace vorn_revision::fs::realize
