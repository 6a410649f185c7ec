/*
 * Checks a repository in two ways: by walking the node tree of its state, and by checking one
 * stored content fragment by fragment. The full check runs the store's own check first, then walks
 * the staged state if there is one, else the current one, and may store a changed state as the new
 * staged one. The walk follows siblings in a loop and gives child lists to tasks while permits
 * last, else descends in place. A fragment check walks the tree in the local store or asks the
 * remote, and reports through events. An open run lets later local checks skip fragments already
 * found intact.
 */
#include "vorn-revision/src/repository/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/async/join_set.h"
#include "platform/async/sync.h"
#include "platform/async/task_local.h"
#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/runtime/budget.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/name_case.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-storage/src/defragment.h"
#include "vorn-storage/src/hash.h"
#include "vorn-storage/src/local/immutable_store.h"

namespace vorn_revision::repository::verify {

namespace {

namespace pa = platform::async;
using error::RepositoryError;
using node::NO_NODE;
using node::Node;
using node::NodeFlags;
using state::SharedState;
using vorn_base::log::Level;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

constexpr std::string_view kTarget = "vorn_revision::repository::verify";

using Done = std::expected<void, RepositoryError>;
using JoinSet = pa::JoinSet<Done>;

// One set of permits for all walks in the process. They are only tried for, not waited for, so a
// task that holds a permit while it awaits its children cannot deadlock with them.
pa::Semaphore& verify_task_semaphore() {
  static pa::Semaphore permits(VERIFY_TASK_PERMITS);
  return permits;
}

// The default argument is evaluated at the call, so the recorded location is the caller's and not
// this helper's.
template <class E>
RepositoryError carried(E&& error, std::string_view context,
                        std::source_location at = std::source_location::current()) {
  return forward_error_any<RepositoryError>(std::forward<E>(error), context, at);
}

// The checks can also run without a command; there is then nobody to receive the event and it is
// dropped.
void send_if_running(event::VornEvent e) {
  if (runtime::try_execution_context()) std::move(e).send();
}

// Handed by value to each sibling walk, so a spawned task does not depend on the frame that
// started it. staged tells whether state is the staged state, where staged, deleted and discarded
// nodes are legitimate.
struct Walk {
  context::SharedContext context;
  SharedState state;
  bool staged = false;
};

// Declared ahead because it and verify_node_single call each other.
VerifyResult<void> verify_node_and_siblings(Walk walk, uint32_t first, uint32_t parent);

// The first error wins; every task is awaited.
boost::asio::awaitable<void> drain(JoinSet& tasks, Done& result) {
  for (;;) {
    // An empty answer means that no task is left. Otherwise there are two layers: the outer one
    // fails when the task itself did not complete, the inner one when its check found an error.
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    if (!joined) break;
    if (!*joined) {
      if (result) {
        // A task failure without a message is told by its kind, so a cancelled task reads "Task
        // failure: cancelled".
        result = std::unexpected(RepositoryError::internal(fmt::format(
            "Repository verification failed: Task failure: {}",
            joined->error().message.empty() ? std::string(joined->error().is_cancelled() ? "cancelled" : "failed")
                                            : joined->error().message)));
      }
    } else if (!**joined && result) {
      // Reached only while result is still a success, so an error the caller's own loop put there
      // before is not replaced.
      result = std::move(**joined);
    }
  }
}

// The permit is a parameter and so lives in the coroutine's frame: it is given back only after the
// whole sibling list, with the subtrees under it, has been checked.
VerifyResult<void> run_with_permit(Walk walk, uint32_t first, uint32_t parent, pa::Permit permit) {
  auto running = verify_node_and_siblings(std::move(walk), first, parent);
  auto result = co_await std::move(running);
  (void)permit;
  co_return result;
}

// One node; its next sibling.
VerifyResult<uint32_t> verify_node_single(const Walk& walk, JoinSet& tasks, std::optional<uint32_t> parent,
                                          node::SiblingCycleGuard* guard, uint32_t id) {
  // The low 9 bits of an id are the slot and the rest is the block, 512 nodes to a block: id 1030
  // is 2 * 512 + 6, so block 2, slot 6.
  const uint32_t block_index = id >> 9;
  const uint32_t slot = id & 0x1ff;
  auto loading = walk.state->block_with_nametable(block_index, walk.context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(carried(std::move(block).error(), "Failed to deserialize repository state"));
  Node record;
  {
    // The record is copied out so that the reader is gone before the next suspension.
    auto reader = (*block)->reader();
    record = reader.node(slot);
  }
  // The start node of a verification comes without a parent and its link is not checked. Nodes of
  // a sibling list come with their parent and the list's guard, which watches for a list that
  // loops back on itself.
  if (parent) {
    auto checked = guard ? Node::walk_step(record.parent, id, *parent, *guard)
                         : Node::check_parent_link(record.parent, id, *parent);
    if (!checked)
      co_return std::unexpected(carried(std::move(checked).error(), "Invalid node hierarchy in revision state"));
  }
  const uint16_t flags = record.flags;
  // In the staged state these flags are part of normal work; in a current state they are
  // leftovers.
  if (!walk.staged) {
    // Gives no error when the node's path cannot be worked out; the callers then go on. The
    // closure captures by reference, so it has to outlive the coroutine it returns, which holds as
    // each call is awaited within this block.
    auto leftover = [&](std::string_view what) -> boost::asio::awaitable<std::optional<RepositoryError>> {
      auto pathing = walk.state->node_path(walk.context, id);
      auto path = co_await std::move(pathing);
      if (!path) co_return std::nullopt;
      co_return RepositoryError::internal(fmt::format("Repository verification failed: Block {} node {} {}: {} 0x{:x})",
                                                      block_index, slot, what, *path, flags));
    };
    // Compares with the whole mask, so a node that has just some of its bits is not taken for
    // deleted.
    if ((flags & NodeFlags::StagedDelete) == NodeFlags::StagedDelete) {
      auto asking = leftover("has deleted flag");
      if (auto failure = co_await std::move(asking)) co_return std::unexpected(std::move(*failure));
    }
    if ((flags & NodeFlags::Discarded) != 0) {
      auto asking = leftover("is discarded");
      if (auto failure = co_await std::move(asking)) co_return std::unexpected(std::move(*failure));
      co_return NO_NODE;  // a freed slot's sibling belongs to the free chain
    } else if ((flags & NodeFlags::Staged) != 0) {
      auto asking = leftover("has staged flag");
      if (auto failure = co_await std::move(asking)) co_return std::unexpected(std::move(*failure));
    }
  }
  // Node 0 is the root and has no name to check. Zero in a child or sibling link means no node, so
  // the walk meets the root only as its start.
  if (id != 0) {
    // A stored name that cannot be read, or is no valid name, fails here.
    std::string name;
    {
      auto named = (*block)->node_name_ref(slot);
      if (!named) co_return std::unexpected(carried(std::move(named).error(), "Failed to get node name"));
      name = named->to_string();
    }
    // The hash is kept in the record beside the name; a difference means that one of the two has
    // changed without the other.
    const uint64_t computed = vorn_storage::hash::hash_string(name);
    if (computed != record.name_hash) {
      co_return std::unexpected(RepositoryError::internal(fmt::format(
          "Repository verification failed: Block {} node {} has invalid name hash for name: {} hash is {:x} found {:x}",
          block_index, slot, name, computed, record.name_hash)));
    }
  }
  // Files and links have no children to visit, and both 0 and NO_NODE in the child link stand for
  // an empty directory.
  if ((flags & (NodeFlags::File | NodeFlags::Link)) == 0 && record.child != 0 && record.child != NO_NODE) {
    if (auto permit = verify_task_semaphore().try_acquire()) {
      // The task gets the current task locals, so the code it runs still sees the running command.
      // Its outcome reaches the caller through drain.
      tasks.spawn(vorn_base::runtime::core_runtime(), run_with_permit(walk, record.child, id, std::move(*permit)),
                  pa::Locals::current());
    } else {
      // With no permit free the subtree is walked here, which bounds the number of tasks without
      // making the walk wait. A failure is returned directly, not through the task set.
      auto running = verify_node_and_siblings(walk, record.child, id);
      auto ran = co_await std::move(running);
      if (!ran) co_return std::unexpected(std::move(ran).error());
    }
  }
  // Returned as stored; the sibling loop recognizes 0 and NO_NODE as the end.
  co_return record.sibling;
}

VerifyResult<void> verify_node_and_siblings(Walk walk, uint32_t first, uint32_t parent) {
  JoinSet tasks;
  // One guard for the whole list, as a loop among siblings shows only over several steps.
  auto guard = node::SiblingCycleGuard::for_parent(parent);
  Done result;
  uint32_t id = first;
  while (id != 0 && id != NO_NODE && result) {
    auto checking = verify_node_single(walk, tasks, parent, &guard, id);
    auto next = co_await std::move(checking);
    if (!next) {
      result = std::unexpected(std::move(next).error());
      break;
    }
    id = *next;
  }
  // Needed after a failed node too: subtrees already spawned for earlier siblings are awaited
  // before the set goes away, and the loop's own error stays the result.
  co_await drain(tasks, result);
  co_return result;
}

// --- the tree of one content in the local store -------------------------------------------

namespace lis = vorn_storage::local::immutable_store;
using vorn_base::types::Address;
using vorn_base::types::Partition;

// The record of an open run: keys of fragments found intact.
struct RunRecord {
  // Separate from run_mutex(), which guards only which run is open, so checks that record
  // fragments do not hold up the opening or closing of a run.
  std::mutex mu;
  std::unordered_set<std::string> intact;  // under mu
};

std::mutex& run_mutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared slot itself, so the caller must hold run_mutex() for as long
// as it uses it.
std::shared_ptr<RunRecord>& open_run() {
  static auto& run = *platform::lifetime::keep_until_exit<std::shared_ptr<RunRecord>>();  // under run_mutex()
  return run;
}

// Gives a copy of the pointer, so a check in progress keeps its record even when the run is closed
// meanwhile. Null when no run is open.
std::shared_ptr<RunRecord> current_run() {
  std::lock_guard lock(run_mutex());
  return open_run();
}

// The NUL ends the path, the one part of varying length; the rest have fixed sizes and need no
// separator. With the context in the key, the same hash under another context is checked anew.
std::string run_key(const std::filesystem::path& store_root, const Partition& partition, const Address& address) {
  std::string key = store_root.string();
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(partition.bytes.data()), partition.bytes.size());
  key.append(reinterpret_cast<const char*>(address.hash.bytes.data()), address.hash.bytes.size());
  key.append(reinterpret_cast<const char*>(address.context.bytes.data()), address.context.bytes.size());
  return key;
}

// When root is empty, problem is set: a root missing from the index is noted as damage, and other
// store errors end the check without a TreeCheck.
struct TreeCheck {
  std::optional<lis::ImmutableStoreVerifyResult> root;  // none: the root is not in the index
  std::optional<std::string> problem;                   // the first fragment found missing or damaged
};

// How many fragments of one tree a check reads at once when it only reads:
// the versions of a large scene are thousands of fragments, each read and
// hashed on its own, and a restore reads back every one of the scene it is
// about to replace. Each wait is short, so a few per core leave the cores
// idle between them; past a few hundred the cores are the limit. Leaves
// are at most 256 KiB, so a batch of them holds at most 64 MiB of content.
constexpr size_t kParallelChecks = 256;

// The tasks that check one batch, each taking every n-th fragment in turn.
// A task of each fragment's own costs a hand-over to a worker and back, and
// with many workers idle each one wakes a thread: on all cores of a machine
// that made the check slower, and take more processor time, than on four.
// Two per core the process may use now keep every core busy while one
// waits.
size_t checking_tasks() {
  // With 8 cores this gives 16 tasks; an unknown count or a count of 0 is taken as 1 and gives 2.
  return 2 * std::max<size_t>(vorn_base::runtime::budget::available_parallelism().value_or(1), 1);
}

// Checks the root and every fragment under it, each distinct one once; a
// fragment that is missing or damaged is a problem of the tree, and the walk
// goes on so that healing reaches every damaged entry. Without healing up to
// kParallelChecks fragments of the walk are checked at a time, by
// checking_tasks() tasks, each result taken in the walk's order.
boost::asio::awaitable<std::expected<TreeCheck, vorn_storage::immutable_store::StoreError>> check_tree(
    std::shared_ptr<lis::LocalImmutableStore> store, Address root, Partition partition,
    vorn_storage::store_types::StoreMatch wanted, bool heal) {
  using StoreError = vorn_storage::immutable_store::StoreError;
  using Checked = std::expected<lis::ImmutableStoreVerifyResult, StoreError>;
  const std::shared_ptr<RunRecord> run = current_run();
  // The store must have a root path; the caller tests for it before starting the walk.
  const std::filesystem::path store_root = *store->root();
  TreeCheck out;
  uint64_t damaged = 0;
  uint64_t read = 0;
  uint64_t skipped = 0;
  size_t most_tasks = 1;
  auto note = [&](std::string problem) {
    // Only the first problem keeps its text; the later ones are just counted for the suffix added
    // at the end.
    if (++damaged == 1) out.problem = std::move(problem);
  };
  // Holds the hashes taken off the stack, so a fragment listed twice is read once and lists that
  // refer to each other cannot keep the walk going.
  std::unordered_set<vorn_base::types::Hash> walked;
  std::vector<vorn_base::types::Hash> pending{root.hash};
  while (!pending.empty()) {
    // The next fragments to read: one while healing, which rewrites the
    // index as it goes, else up to kParallelChecks.
    std::vector<Address> batch;
    while (!pending.empty() && batch.size() < (heal ? size_t{1} : kParallelChecks)) {
      // Lists give hashes only, so the children are looked up under the root's context.
      const Address address{.hash = pending.back(), .context = root.context};
      pending.pop_back();
      if (!walked.insert(address.hash).second) continue;
      const bool is_root = address.hash == root.hash;
      // The root is read even if the run knows it as intact, because the caller reports from its
      // result.
      if (!is_root && run) {
        std::lock_guard lock(run->mu);
        if (run->intact.contains(run_key(store_root, partition, address))) {
          ++skipped;
          continue;
        }
      }
      batch.push_back(address);
    }
    // Happens when what was left on the stack had all been walked or was known to be intact.
    if (batch.empty()) continue;
    read += batch.size();
    std::vector<std::optional<Checked>> results(batch.size());
    if (batch.size() == 1) {
      // A lone fragment is checked here without a task. Healing has batches of one, so this is the
      // one call that can be asked to heal.
      auto checking = store->verify_fragment(batch.front(), partition, wanted, heal);
      results.front() = co_await std::move(checking);
    } else {
      // Shared with the tasks, so both vectors outlive this coroutine should it return early while
      // some tasks still run.
      const auto shared = std::make_shared<std::vector<Address>>(std::move(batch));
      const auto found = std::make_shared<std::vector<std::optional<Checked>>>(shared->size());
      const size_t workers = std::min(shared->size(), checking_tasks());
      most_tasks = std::max(most_tasks, workers);
      pa::JoinSet<bool> tasks;
      // Task first takes the positions first, first + workers and so on: with 40 fragments and 16
      // tasks, task 0 checks 0, 16 and 32. No position belongs to two tasks, so the results need
      // no lock.
      for (size_t first = 0; first < workers; ++first) {
        // Captures nothing and takes all it uses as parameters, which are copied into the
        // coroutine's frame. Captures would live in the closure, which is gone at the end of this
        // loop step, before the task is done.
        auto share = [](std::shared_ptr<lis::LocalImmutableStore> s, std::shared_ptr<const std::vector<Address>> b,
                        std::shared_ptr<std::vector<std::optional<Checked>>> into, Partition p,
                        vorn_storage::store_types::StoreMatch m, size_t at,
                        size_t step) -> boost::asio::awaitable<bool> {
          for (; at < b->size(); at += step) {
            auto checking = s->verify_fragment((*b)[at], p, m, /*heal=*/false);
            (*into)[at] = co_await std::move(checking);
          }
          co_return true;
        };
        tasks.spawn(vorn_base::runtime::core_runtime(), share(store, shared, found, partition, wanted, first, workers),
                    pa::Locals::current());
      }
      for (;;) {
        auto next = co_await tasks.join_next();
        if (!next) break;
        // A task that broke off leaves positions without a result, and the loop below dereferences
        // each of them.
        if (!*next) co_return std::unexpected(StoreError::internal("a fragment check did not complete"));
      }
      // Moved back only once all tasks have been joined, as they read and write these vectors.
      batch = std::move(*shared);
      results = std::move(*found);
    }
    // The results in the walk's order; the children of each go on the stack
    // as the one-at-a-time walk would put them.
    for (size_t i = 0; i < batch.size(); ++i) {
      const Address& address = batch[i];
      Checked& checked = *results[i];
      const bool is_root = address.hash == root.hash;
      const std::string name = is_root ? std::string("fragment") : "fragment " + address.hash.to_string();
      if (!checked) {
        // A fragment missing from the index is damage to the tree and the walk goes on; another
        // store error says nothing about the tree, so it ends the check.
        if (!checked.error().is<vorn_base::error::AddressNotFound>())
          co_return std::unexpected(std::move(checked).error());
        const auto index_file = store->index_file_of(address.hash);
        note(fmt::format("fragment {} is not in the store index (index file {})", address.hash.to_string(),
                         index_file ? index_file->string() : std::string()));
        continue;
      }
      if (checked->error) {
        // A payload that was never there or was given up is told by its entry.
        std::string text = checked->error->to_string();
        // Without a damaged file to name, the index file is added, so that the message still says
        // where to look.
        if (!checked->damaged_file) text += fmt::format(" (index file {})", checked->bucket_path.string());
        note(is_root ? text : fmt::format("{}: {}", name, text));
      } else {
        // Only fragments without an error are recorded, the root among them, since it may turn up
        // below the root of a later check.
        if (run) {
          std::lock_guard lock(run->mu);
          run->intact.insert(run_key(store_root, partition, address));
        }
        // Set for a fragment whose content is a list of further fragments; these are what the walk
        // descends into.
        if (checked->list_content) {
          const auto entries = vorn_storage::defragment::list_entries(checked->list_content->span());
          // The list fragment's own bytes are intact here, yet a list that names nothing, or names
          // a zero hash, still counts as a problem.
          if (entries.empty()) note(fmt::format("{}: the fragment list is empty", name));
          for (const auto& entry : entries) {
            if (entry.hash.is_zero())
              note(fmt::format("{}: the fragment list holds a zero hash", name));
            else
              pending.push_back(entry.hash);
          }
        }
      }
      // Moves the result away, so it has to come after the last use of checked.
      if (is_root) out.root = std::move(*checked);
    }
  }
  // With three problems the first one's text ends in "(and 2 more damaged fragments)".
  if (damaged > 1 && out.problem) *out.problem += fmt::format(" (and {} more damaged fragments)", damaged - 1);
  VORN_LOG(Level::Detail, kTarget,
           "Checked {} fragments under {} by up to {} tasks, {} found intact earlier in the run", read,
           root.hash.to_string(), most_tasks, skipped);
  co_return out;
}

}  // namespace

// Runs nest: only the object that finds no run open creates one and sets opened_. Those made
// inside it join the same record.
FragmentCheckRun::FragmentCheckRun() {
  std::lock_guard lock(run_mutex());
  if (!open_run()) {
    open_run() = std::make_shared<RunRecord>();
    opened_ = true;
  }
}

// Only the opener closes the run, so a nested object leaves the record to the outer one. The next
// run starts with an empty record.
FragmentCheckRun::~FragmentCheckRun() {
  if (!opened_) return;
  std::lock_guard lock(run_mutex());
  open_run().reset();
}

VerifyResult<void> verify(context::SharedContext context, std::optional<util::path::RelativePath> path, bool heal) {
  send_if_running(event::VornEvent::make<146>(event::VornEvent146Data{.f0 = 0}));
  VORN_LOG(Level::Info, kTarget, "Verifying local immutable store");
  {
    // The store comes first: if its check fails, the command ends before any state is loaded.
    auto checking = context->immutable_store->verify(context->immutable_store, heal);
    auto checked = co_await std::move(checking);
    if (!checked)
      co_return std::unexpected(carried(std::move(checked).error(), "Repository verification failed: Store failure"));
  }
  VORN_LOG(Level::Info, kTarget, "Verifying anchored states");
  auto loading = state::State::deserialize_current_and_staged(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(carried(std::move(loaded).error(), "Failed to deserialize repository state"));
  auto [current, staged, branch] = std::move(*loaded);
  (void)branch;
  const bool is_staged = staged != nullptr;
  // The staged state is preferred, being the one that holds the pending work; the current one
  // stands in when nothing is staged.
  SharedState target = is_staged ? staged : current;

  // Node 0, the root, makes the walk cover the whole tree; a path narrows it to the subtree of the
  // node found.
  uint32_t start = 0;
  if (path) {
    auto finding = target->find_node_link(context, std::string(path->as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(carried(std::move(found).error(), "Invalid repository path"));
    // The lookup can succeed without a node, which is reported like a failed lookup.
    if (found->node == NO_NODE) co_return std::unexpected(RepositoryError::internal("Invalid repository path"));
    start = found->node;
  }

  {
    const Walk walk{context, target, is_staged};
    JoinSet tasks;
    // Only the start node and what lies below it are wanted, so the sibling it returns is ignored
    // and it is given neither parent nor guard.
    auto checking = verify_node_single(walk, tasks, std::nullopt, nullptr, start);
    auto checked = co_await std::move(checking);
    Done result;
    if (!checked) result = std::unexpected(std::move(checked).error());
    // Run before the error is returned, so no task of the walk is still at work when the set is
    // destroyed.
    co_await drain(tasks, result);
    if (!result) co_return result;
  }

  // Runs only after the walk has found the same subtree sound.
  auto naming = state::verify_node_name_case(context, target, start);
  auto named = co_await std::move(naming);
  if (!named)
    co_return std::unexpected(carried(std::move(named).error(), "Nodes have same name with only case variations"));

  // Stays zero when no state is written, and the closing event then carries the zero hash.
  Hash stored{};
  // A changed state is written only by a holder of the write token; without one the changes are
  // left unsaved and the check still succeeds.
  if (target->is_dirty() && context->write_token) {
    VORN_LOG(Level::Warn, kTarget, "Serializing healed state as new staged state");
    // Must precede serializing, since the parent is part of what is written. The new staged state
    // then follows the current revision, also when the target was the current state itself.
    target->reparent_onto(current->revision());
    auto writing = target->serialize(context);
    auto written = co_await std::move(writing);
    if (!written)
      co_return std::unexpected(carried(std::move(written).error(), "Failed to serialize new healed staged state"));
    // The anchor moves only after the state is stored: if serializing fails, it still points at
    // the earlier staged state.
    auto anchoring = instance::store_staged_anchor(context, *written);
    auto anchored = co_await std::move(anchoring);
    if (!anchored)
      co_return std::unexpected(carried(std::move(anchored).error(), "Failed to serialize repository anchor"));
    stored = *written;
  }
  send_if_running(event::VornEvent::make<147>(event::VornEvent147Data{.f0 = stored}));
  co_return Done{};
}

VerifyResult<void> verify_fragment(context::SharedContext context, VerifyFragmentArgs args) {
  auto hash = Hash::parse(args.hash);
  if (args.hash.empty() || !hash) co_return std::unexpected(RepositoryError::internal("Invalid address"));
  vorn_base::types::Context fragment_context{};
  // An empty context leaves the default one in the address, and the local check then matches by
  // hash alone; a given context must match in full.
  if (!args.context.empty()) {
    auto parsed = vorn_base::types::Context::parse(args.context);
    if (!parsed) co_return std::unexpected(RepositoryError::internal("Invalid address"));
    fragment_context = *parsed;
  }
  const vorn_base::types::Address address{.hash = *hash, .context = fragment_context};
  auto command = runtime::try_execution_context();
  // Outside a command there are no global arguments, so the check goes to the remote.
  const bool local = command && command->global_args.local_only;

  if (local) {
    if (!context->immutable_store->is_local_store()) {
      co_return std::unexpected(
          RepositoryError::internal("Repository verification failed: verify_fragment requires a local store"));
    }
    // The tree check needs functions of the concrete local class, so the store's own answer that
    // it is local is not enough.
    auto store = std::dynamic_pointer_cast<lis::LocalImmutableStore>(context->immutable_store);
    if (!store) {
      co_return std::unexpected(
          RepositoryError::internal("Repository verification failed: store is not a local ImmutableStore"));
    }
    const auto wanted = args.context.empty() ? vorn_storage::store_types::StoreMatch::MatchHash
                                             : vorn_storage::store_types::StoreMatch::MatchFull;
    if (!store->root()) {
      VORN_LOG(Level::Error, "vorn_storage::local::immutable_store", "Cannot verify fragment, no path to store");
      co_return std::unexpected(
          RepositoryError::internal_with_context(RepositoryError::internal("Cannot verify fragment: no path to store"),
                                                 "Repository verification failed: Failed to verify fragment"));
    }
    auto walking = check_tree(store, address, context->repository_id, wanted, args.heal);
    auto walked = co_await std::move(walking);
    if (!walked)
      co_return std::unexpected(
          carried(std::move(walked).error(), "Repository verification failed: Failed to verify fragment"));
    const std::optional<lis::ImmutableStoreVerifyResult>& checked = walked->root;
    event::VornRepositoryVerifyFragmentEventData data;
    if (!checked) {
      // The content's first fragment is not in the index at all.
      data.f0 = address.hash;
      // This field carries the group when there is a result; here it is filled from the first byte
      // of the hash.
      data.f1 = address.hash.bytes[0];
      data.f3 = interface::VornString::from_bytes(store->root()->string());
      data.f7 = interface::VornArray<event::VornRepositoryVerifyFragmentMatchEventData>::from_vec({});
      // Can be dereferenced, as a walk without a root result has noted at least that the root is
      // missing.
      data.f8 = interface::VornString::from_bytes(*walked->problem);
      send_if_running(event::VornEvent::make<148>(std::move(data)));
      // Locally a missing or damaged fragment is a finding, told in the event, and the call itself
      // succeeds.
      co_return Done{};
    }
    data.f0 = address.hash;
    data.f1 = static_cast<uint32_t>(checked->group);
    data.f2 = static_cast<uint32_t>(checked->bucket);
    data.f3 = interface::VornString::from_bytes(store->root()->string());
    data.f4 = static_cast<uint32_t>(checked->bucket_entries);
    data.f5 = static_cast<uint32_t>(checked->payload_locations);
    data.f6 = static_cast<uint32_t>(checked->matches.size());
    std::vector<event::VornRepositoryVerifyFragmentMatchEventData> matches;
    for (const auto& m : checked->matches) {
      event::VornRepositoryVerifyFragmentMatchEventData e;
      e.f0 = static_cast<uint32_t>(m.position);
      e.f1 = m.entry;
      e.f2 = event::Id16{m.partition.bytes};
      e.f3 = m.address.hash;
      e.f4 = event::Id16{m.address.context.bytes};
      e.f5 = m.data.flags;
      e.f6 = m.data.size_payload;
      e.f7 = m.data.size_content;
      e.f8 = m.data.pack_offset;
      e.f9 = m.data.pack_file;
      e.f10 = m.data.last_access;
      matches.push_back(e);
    }
    data.f7 = interface::VornArray<event::VornRepositoryVerifyFragmentMatchEventData>::from_vec(std::move(matches));
    // Left unset when the whole tree is intact; the other fields describe the root alone, even if
    // the problem lies in a fragment below it.
    if (walked->problem) data.f8 = interface::VornString::from_bytes(*walked->problem);
    send_if_running(event::VornEvent::make<148>(std::move(data)));
    co_return Done{};
  }

  auto connecting = context->remote();
  auto connection = co_await std::move(connecting);
  if (!connection)
    co_return std::unexpected(carried(std::move(connection).error(), "Repository verification failed: Store failure"));
  // The session name is empty when no command is running.
  auto opening = (*connection)->session(context->repository_id, command ? command->session_name() : std::string());
  auto session = co_await std::move(opening);
  if (!session)
    co_return std::unexpected(carried(std::move(session).error(), "Repository verification failed: Failed to connect"));
  auto asking = (*session)->verify(address, args.heal);
  auto answer = co_await std::move(asking);
  event::VornRepositoryVerifyFragmentRemoteEventData data;
  data.f0 = address.hash;
  data.f1 = event::Id16{address.context.bytes};
  if (answer) {
    // An answer of false is still an answer: it goes out as 0 and the call succeeds.
    data.f2 = *answer ? 1 : 0;
    send_if_running(event::VornEvent::make<150>(std::move(data)));
    co_return Done{};
  }
  const std::string message = answer.error().is<vorn_base::error::NotFound>()
                                  ? std::string("Fragment not found")
                                  : fmt::format("Verification failed: {}", answer.error().to_string());
  data.f4 = interface::VornString::from_bytes(message);
  // Unlike a local finding, a failed remote check is both sent as an event and returned as an
  // error, with the same message in each.
  send_if_running(event::VornEvent::make<150>(std::move(data)));
  co_return std::unexpected(RepositoryError::internal(fmt::format("Repository verification failed: {}", message)));
}

}  // namespace vorn_revision::repository::verify
