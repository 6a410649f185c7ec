/*
 * Walks the children of one State node and writes them into the working tree through a shared
 * filesystem operation. clone_node is the loop: it checks and filters each child, then starts
 * clone_file, clone_link or spawn_clone_directory, and the last two come back to clone_node
 * through clone_child_node. A link switches to another repository's context, state and session but
 * keeps the operation and the CloneStats, so limits and known parents count across nested links. A
 * child's error is logged while its siblings go on, and clone_node returns the first one after
 * joining its tasks; failing to read the node block ends that walk at once.
 */
#include "vorn-revision/src/repository/clone.h"

#include <fmt/format.h>

#include "platform/async/join_set.h"
#include "platform/async/time.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/node_write.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/modified_time.h"
#include "vorn-revision/src/util/fs.h"
#include "vorn-storage/src/hash.h"

#include <xxhash.h>

namespace vorn_revision::repository::clone {

namespace {

namespace pa = platform::async;
using fs::filesystem_provider::FileInfo;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

constexpr const char* kTarget = "vorn_revision::repository::clone";

struct Flags {
  bool force = false;
  bool dry_run = false;
};
// Reads the flags from the current execution context on each call. Without a context both are
// false, so the clone writes for real and refuses to replace differing files.
Flags command_flags() {
  auto context = runtime::try_execution_context();
  if (!context) return {};
  return {context->global_args.force, context->global_args.dry_run};
}

CloneError bad_path(const RelativePath& path) {
  CloneError error(vorn_base::error::InvalidPath{path.to_string()});
  error.push_trace(
      vorn_error_set::location::Location::with_context("A path of the State would leave the working tree"));
  return error;
}

CloneResult<void> clone_child_node(CloneContext context, SharedSession session, RelativePath path, uint32_t node,
                                   filter::FilterStates states) {
  auto pending24 = clone_node(std::move(context), std::move(session), std::move(path), node, std::move(states));
  co_return co_await std::move(pending24);
}

}  // namespace

// Only looks the hash up. The lock is released before the caller creates anything, so two file
// tasks can both miss the same parent and both create it; ensure_parent_dir copes with that.
bool CloneStats::parent_ensured(uint64_t hash) const {
  std::lock_guard lock(mu_);
  return ensured_parents_.contains(hash);
}

void CloneStats::ensure_parent(uint64_t hash) {
  std::lock_guard lock(mu_);
  ensured_parents_.insert(hash);
}

// For "a/b/c.txt" the parent is "a/b", and its hash is looked up so that later files in the same
// directory skip the filesystem call. A file directly under the root needs no directory and
// returns early.
CloneResult<void> ensure_parent_dir(SharedOperation operation, std::shared_ptr<CloneStats> stats, RelativePath path) {
  RelativePath parent = path;
  parent.pop();
  if (parent.is_root()) co_return std::expected<void, CloneError>();
  const uint64_t hash = XXH3_64bits(parent.as_str().data(), parent.as_str().size());
  if (stats->parent_ensured(hash)) co_return std::expected<void, CloneError>();
  auto creating = operation->create_dir_all(parent);
  // A failed create is not final: the path is probed, and an existing directory counts as success.
  // Only when the probe fails too, or finds something else, is the create error passed on.
  if (auto created = co_await std::move(creating); !created) {
    auto probing = operation->file_info(parent);
    auto info = co_await std::move(probing);
    if (!info || info->kind != FileInfo::Kind::Directory) {
      co_return std::unexpected(forward_error_any<CloneError>(
          std::move(created).error(),
          fmt::format("Failed to create directory {} as parent of {}", parent.as_str(), path.as_str())));
    }
  }
  // Recorded only once the directory is known to exist. Recording it earlier would let another
  // file task skip the creation and write into a missing directory.
  stats->ensure_parent(hash);
  co_return std::expected<void, CloneError>();
}

// The permit is a by-value parameter, so it lives in the coroutine until this task ends and its
// slot stays taken on every return path, including the waits between delete retries.
CloneResult<void> clone_file(CloneContext context, node::Node file, RelativePath path, pa::Permit permit) {
  const Flags flags = command_flags();
  const auto& operation = context.operation;
  auto probing = operation->file_info(path);
  auto info = co_await std::move(probing);
  // A failed probe takes the same way as NotExist: no comparison and no removal, straight on to
  // the write step.
  if (info && info->kind != FileInfo::Kind::NotExist) {
    bool unmodified = false;
    if (info->kind == FileInfo::Kind::File) {
      auto comparing = state::file_modification(info->mtime, info->size, context.repository, file, path, operation,
                                                std::make_shared<vorn_storage::write::ContentHashes>(), flags.force);
      auto compared = co_await std::move(comparing);
      // A comparison that fails counts as modified, so a file that could not be compared is
      // replaced only under force.
      unmodified = compared && !state::is_modified(*compared);
    }
    if (unmodified) {
      auto pending25 = fs::filesystem_provider::match_node_executable<CloneError>(operation, path, file, *info);
      co_return co_await std::move(pending25);
    }
    // Checked before dry_run, so a dry run without force still reports the conflict as an error.
    if (!flags.force) {
      VORN_LOG(Level::Error, kTarget, "File already exist in file system and not identical {}", path.as_str());
      co_return std::unexpected(
          CloneError::internal(fmt::format("File already exist in file system: {}", path.as_str())));
    }
    if (!flags.dry_run) {
      // Removal is repeated after each wait the retry policy hands out. When it has no further
      // interval, the clone of this file fails and nothing is written.
      auto retry = util::fs::file_unlink_retry();
      for (;;) {
        auto removing = operation->remove_recursive(path);
        if (auto removed = co_await std::move(removing); removed) break;
        auto interval = retry.next_interval();
        if (!interval) {
          co_return std::unexpected(
              CloneError::internal(fmt::format("Failed to force delete existing file {}", path.as_str())));
        }
        auto pending26 = pa::sleep(std::chrono::milliseconds(*interval));
        co_await std::move(pending26);
      }
    }
  }
  // Placed after the conflict check and before the first directory or file is created: a dry run
  // gets as far as finding conflicts.
  if (flags.dry_run) co_return std::expected<void, CloneError>();
  auto ensuring = ensure_parent_dir(operation, context.stats, path);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return ensured;
  auto writing = fs::filesystem_provider::set_file_to_node<CloneError>(operation, context.repository, path, file);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  (void)permit;
  co_return std::expected<void, CloneError>();
}

// The caller must have added one to directories_in_progress beforehand. This function takes it off
// again on both its failure and its normal return; a new return path has to do the same, or the
// count stays too high and later directories are cloned in place sooner.
CloneResult<void> spawn_clone_directory(CloneContext context, RelativePath path, uint32_t node,
                                        filter::FilterStates states, SharedSession session) {
  // A directory the view excludes is not created here, yet its children are still walked, since
  // something below may be included. A file found there gets its parents from ensure_parent_dir.
  const bool view_excludes_itself = context.repository->filter && context.repository->filter->excludes(path, true);
  if (!view_excludes_itself) {
    if (command_flags().dry_run) {
      VORN_LOG(Level::Info, kTarget, "{}", path.as_str());
    } else {
      auto creating = context.operation->create_dir_all(path);
      if (auto created = co_await std::move(creating); !created) {
        auto probing = context.operation->file_info(path);
        auto info = co_await std::move(probing);
        if (!info || info->kind != FileInfo::Kind::Directory) {
          context.stats->directories_in_progress.fetch_sub(1);
          co_return std::unexpected(CloneError::internal(fmt::format("Failed to create directory {}", path.as_str())));
        }
      }
    }
  }
  // Kept as a separate pointer because context is moved into the child walk on the next statement,
  // and the counter is still needed afterwards.
  auto stats = context.stats;
  auto cloning = clone_child_node(std::move(context), std::move(session), path, node, std::move(states));
  auto cloned = co_await std::move(cloning);
  stats->directories_in_progress.fetch_sub(1);
  co_return cloned;
}

// Follows a link in steps: derive the linked repository's context, try its remote and storage,
// load the state the link's address names, create the directory, then clone below it. A link whose
// remote or storage cannot be reached is skipped and counts as success, while a state that fails
// to load is an error.
CloneResult<void> clone_link(CloneContext context, RelativePath path, node::Node link, SharedSession /*parent*/) {
  const auto repository_id = partition_of(link.address.context);
  VORN_LOG(Level::Detail, kTarget, "Resolve link {} node {}", repository_id.to_string(), link.child);
  auto deriving = context.repository->to_link_context(repository_id);
  SharedContext linked = co_await std::move(deriving);
  auto connecting = linked->remote();
  auto connected = co_await std::move(connecting);
  // NoRemote is the one connection error that does not end the link: the storage check is passed
  // over and the state is loaded without a remote. Any other error returns before the directory is
  // created.
  if (!connected && !connected.error().template is<vorn_base::error::NoRemote>())
    co_return std::expected<void, CloneError>();
  if (connected) {
    auto pending27 = (*connected)->ensure_storage_connected();
    auto storage = co_await std::move(pending27);
    if (!storage) {
      VORN_LOG(Level::Detail, kTarget, "Failed connecting to link remote storage, assume no access rights");
      co_return std::expected<void, CloneError>();
    }
  }
  auto loading = state::State::deserialize(linked, link.address.hash);
  auto pinned = co_await std::move(loading);
  if (!pinned)
    co_return std::unexpected(
        forward_error_any<CloneError>(std::move(pinned).error(), "Failed to load revision state"));
  VORN_LOG(Level::Info, kTarget, "Clone link {} in {}", repository_id.to_string(), path.as_str());
  if (!command_flags().dry_run) {
    auto creating = context.operation->create_dir_all(path);
    if (auto created = co_await std::move(creating); !created) {
      co_return std::unexpected(forward_error_any<CloneError>(
          std::move(created).error(), fmt::format("Failed to create directory {}", path.as_str())));
    }
  }
  // The parent repository's filter states are not carried over. They belong to its own filter, so
  // the linked filter works out fresh ones for this path, or they stay at their defaults without a
  // filter.
  filter::FilterStates states;
  if (linked->filter) states = linked->filter->exclusion_states(path);
  // Repository and state are the linked ones. Passing the same stats keeps one file limit for the
  // whole clone, instead of a new one for each link.
  CloneContext inner{linked, *pinned, context.operation, context.options, context.stats};
  auto pending28 =
      clone_child_node(std::move(inner), immutable::resolve_session(linked), path, link.child, std::move(states));
  co_return co_await std::move(pending28);
}

CloneResult<void> clone_node(CloneContext context, SharedSession session, RelativePath path, uint32_t node_id,
                             filter::FilterStates states) {
  using Done = std::expected<void, CloneError>;
  pa::JoinSet<Done> tasks;
  std::optional<CloneError> first;
  // Logs each error but stores only the first. It runs only in this coroutine, never inside the
  // spawned tasks, so `first` needs no lock.
  auto keep = [&first](CloneError error) {
    VORN_LOG(Level::Warn, kTarget, "Clone could not materialize content: {}\n{}", error.to_string(),
             error.trace().to_string());
    if (!first) first.emplace(std::move(error));
  };
  // Two layers can fail: the outer one says the task itself did not finish properly, the inner one
  // is the result the clone task returned.
  auto take = [&](std::expected<Done, pa::JoinError>&& joined) {
    if (!joined) {
      keep(CloneError::internal_with_context(std::move(joined).error(), "Recursion task failed"));
      return;
    }
    if (!*joined) keep(std::move(*joined).error());
  };
  const auto runtime = vorn_base::runtime::core_runtime();
  auto opening = state::StateNodeChildrenWithNameIterator::create(context.state, context.repository, node_id);
  auto children = co_await std::move(opening);
  if (!children) {
    co_return std::unexpected(
        forward_error_any<CloneError>(std::move(children).error(), "Failed to deserialize revision state node block"));
  }
  for (;;) {
    auto reading = children->next();
    auto next = co_await std::move(reading);
    if (!next) {
      co_return std::unexpected(
          forward_error_any<CloneError>(std::move(next).error(), "Failed to deserialize revision state node block"));
    }
    if (!*next) break;
    const uint32_t child_id = std::get<0>(**next);
    const node::Node child = std::get<1>(**next);
    // Copied into an owned string, like the id and the node above, because the entry they come
    // from is released on the next line.
    const std::string name(std::get<2>(**next).text());
    next->reset();  // the name's lock goes before anything else touches the block
    if (name.empty()) co_return std::unexpected(CloneError::internal("Failed to deserialize node name"));
    RelativePath child_path = path.join(name);
    // Tested on the joined path before the filter or any filesystem call sees it. The child is
    // dropped and its siblings continue, but the clone as a whole ends with this error.
    if (util::path::leaves_its_root(child_path.as_str())) {
      keep(bad_path(child_path));
      continue;
    }
    filter::FilterStates child_states = states;
    if (const auto& filter = context.repository->filter) {
      auto [next_states, excluded] =
          filter->child_emit_excludes(states, child_path, child.is_directory(), filter::FilterMode::View);
      if (excluded) continue;
      child_states = next_states;
    }
    if (child.is_file()) {
      // Acquired in the walk, not in the task: with 100 file tasks running the loop waits here, so
      // waiting files do not pile up as spawned tasks. The permit then moves into clone_file.
      auto acquiring = context.stats->file_inflight.acquire();
      auto permit = co_await std::move(acquiring);
      if (!permit) {
        keep(CloneError::internal("Recursion task failed"));
        continue;
      }
      tasks.spawn(runtime, clone_file(context, child, child_path, std::move(*permit)), pa::Locals::current());
    } else if (child.is_link()) {
      tasks.spawn(runtime, clone_link(context, child_path, child, session), pa::Locals::current());
    } else {
      // fetch_add returns the count before this directory. With 10,000 already counted this one is
      // still spawned; with 10,001 it runs in place, and this walk waits until that whole subtree
      // is finished.
      const uint64_t before = context.stats->directories_in_progress.fetch_add(1);
      if (before > DIRECTORY_TASK_LIMIT) {
        auto running = spawn_clone_directory(context, child_path, child_id, child_states, session);
        if (auto done = co_await std::move(running); !done) keep(std::move(done).error());
      } else {
        tasks.spawn(runtime, spawn_clone_directory(context, child_path, child_id, child_states, session),
                    pa::Locals::current());
      }
    }
    while (auto finished = tasks.try_join_next()) take(std::move(*finished));
  }
  // Waits for the tasks the loop did not collect, until the set is empty. Only then is the stored
  // error returned, so siblings of a failed child have finished their work.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    take(std::move(*joined));
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return std::expected<void, CloneError>();
}

}  // namespace vorn_revision::repository::clone
