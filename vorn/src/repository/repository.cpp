/*
 * Carries out the repository commands in two layers. The public coroutines give the command's
 * name, choose a read or write call and hand a local body to the call layer; the bodies turn the
 * interface arguments into calls of the revision and storage layers. A body's answer is a
 * VornErrorDetail, built by `call::detail_of` from a result or an error, or by `success()`. Create
 * and flush run without a repository; the others are given one, with an optional write token. The
 * blocking forms pass the same coroutines to `run_blocking`. No state is kept here: flush outcomes
 * are taken from the call layer and handed back to it.
 */
#include "vorn/src/repository/repository.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/types.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/global.h"
#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/repository/verify.h"
#include "vorn-revision/src/runtime.h"

namespace vorn::repository {

namespace {

namespace leaf = vorn_base::error;
namespace log = vorn_base::log;
namespace create_layer = vorn_revision::repository::create;
using call::RepositoryWriteToken;
using call::VornErrorDetail;
using create_layer::CreateError;
using vorn_error_set::ext::forward_error_any;
using vorn_revision::repository::error::RepositoryError;
using vorn_revision::util::path::RelativePath;
using vorn_storage::immutable_store::StoreError;

// These targets name lower layers, not this one: gc's warning about the store index goes under the
// first, its eviction and compaction messages under the second.
constexpr std::string_view kRepositoryTarget = "vorn_revision::repository";
constexpr std::string_view kMaintenanceTarget = "vorn_storage::maintenance";

// The bool is spelled out because appending it to a std::string directly would add the character
// with code 0 or 1.
void debug_flag(std::string& out, bool value) { out += value ? "true" : "false"; }

// The enum has a fixed underlying type and can hold numbers beyond its enumerators; such a value,
// say 7, leaves the switch and prints as "Unknown".
std::string_view vfs_name(VornVfsType type) {
  switch (type) {
    case VornVfsType::None: return "None";
    case VornVfsType::Default: return "Default";
    case VornVfsType::Razu: return "Razu";
  }
  return "Unknown";
}

std::string_view shared_store_mode_name(VornSharedStoreMode mode) {
  switch (mode) {
    case VornSharedStoreMode::Inherit: return "Inherit";
    case VornSharedStoreMode::Enabled: return "Enabled";
    case VornSharedStoreMode::Disabled: return "Disabled";
  }
  return "Unknown";
}

// Inputs are resolved in a fixed order: path, id, global configuration, shared store. Each early
// return comes before `create_with_metadata` is called, so with several bad inputs the first in
// that order is the one answered, and nothing has been created yet.
boost::asio::awaitable<VornErrorDetail> create_body(VornRepositoryCreateArgs args) {
  auto command = vorn_revision::runtime::execution_context();
  std::string url = args.repository_url.to_string();
  // Against the process's own current directory: creation does not consult
  // the command's working directory.
  auto absolute =
      vorn_revision::util::path::make_absolute_from(command->global_args.repository_path.to_string(), std::nullopt);
  if (!absolute)
    co_return call::detail_of(forward_error_any<CreateError>(std::move(absolute).error(), "resolving repository path"));
  create_layer::CreateOptions options;
  // An empty, unparsable or all-zero id leaves the choice to the repository layer.
  auto id = vorn_base::types::Context::parse(args.id.as_bytes());
  // The text goes through the Context parser and its bytes are then wrapped as a Partition.
  // Leaving `options.id` unset is how the choice is passed down.
  if (id && *id != vorn_base::types::Context::zero()) options.id = vorn_base::types::Partition{id->bytes};
  // Only an inherited choice reads the user's global configuration, so a
  // broken one cannot fail a creation that names its own choice.
  bool use_automatically = false;
  if (args.use_shared_store == VornSharedStoreMode::Inherit) {
    auto loading = vorn_revision::global::GlobalConfig::load();
    auto global = co_await std::move(loading);
    // The added text names the failing step and reaches the caller in the completion message.
    if (!global)
      co_return call::detail_of(forward_error_any<CreateError>(std::move(global).error(), "loading global config"));
    // A global configuration that does not set the key counts as off.
    use_automatically = global->use_shared_store_automatically.value_or(false);
  }
  options.description = std::move(args.description).into_optional();
  // For Enabled and Disabled `use_automatically` is still its initial false. The mode passed
  // beside it decides then, so Enabled gives a shared store all the same.
  auto shared = vorn_revision::repository::config::from_api_args(use_automatically, args.use_shared_store,
                                                                 args.shared_store_path.as_bytes());
  if (!shared)
    co_return call::detail_of(
        forward_error_any<CreateError>(std::move(shared).error(), "resolving shared store config"));
  options.shared_store = std::move(*shared);
  // Only None is tested, so Default and Razu both select Razu, and so would a number outside the
  // enum.
  options.vfs = args.vfs == VornVfsType::None ? vorn_revision::repository::config::VfsType::None
                                              : vorn_revision::repository::config::VfsType::Razu;
  auto creating =
      create_layer::create_with_metadata(std::move(*absolute), std::move(options), std::nullopt, std::move(url));
  auto created = co_await std::move(creating);
  co_return call::detail_of(created);
}

// The token has no name but is taken by value, so it lives in the coroutine's frame and is held
// until the check has ended. Taking it by reference would tie the write turn to the caller's
// object instead.
boost::asio::awaitable<VornErrorDetail> verify_state_local(SharedRepository repository,
                                                           VornRepositoryVerifyStateArgs args,
                                                           std::optional<RepositoryWriteToken>) {
  std::optional<RelativePath> path;
  // The root is asked for only when a path was given, so checking the whole repository does not
  // depend on `require_path`.
  if (!args.path.empty()) {
    auto root = repository->require_path();
    if (!root) co_return call::detail_of(RepositoryError(leaf::InvalidArguments{std::move(root).error()}));
    // The user's path is turned into one relative to the root; a path outside the tree fails here,
    // before `verify` is called.
    auto relative = RelativePath::new_from_user_path(*root, std::filesystem::path(args.path.to_string()));
    if (!relative)
      co_return call::detail_of(
          forward_error_any<RepositoryError>(std::move(relative).error(), "Invalid repository path"));
    path = std::move(*relative);
  }
  auto checking = vorn_revision::repository::verify::verify(repository, std::move(path), args.heal);
  auto checked = co_await std::move(checking);
  co_return call::detail_of(checked);
}

// A dry run only reads: nothing is healed, whatever the caller asked.
boost::asio::awaitable<VornErrorDetail> verify_state_dry_run_local(SharedRepository repository,
                                                                   VornRepositoryVerifyStateArgs args,
                                                                   std::optional<RepositoryWriteToken> token) {
  args.heal = false;
  // An asio coroutine starts suspended: this line only moves the arguments into the new frame, and
  // the check begins at the co_await. `heal` therefore has to be cleared before this call, since
  // `args` is moved from here.
  auto checking = verify_state_local(std::move(repository), std::move(args), std::move(token));
  co_return co_await std::move(checking);
}

// Hash and context go down as text. They are not parsed here; the verify layer refuses a malformed
// one, and its error becomes the answer.
boost::asio::awaitable<VornErrorDetail> verify_fragment_local(SharedRepository repository,
                                                              VornRepositoryVerifyFragmentArgs args,
                                                              std::optional<RepositoryWriteToken>) {
  vorn_revision::repository::verify::VerifyFragmentArgs checked_args;
  checked_args.hash = args.hash.to_string();
  checked_args.context = args.context.to_string();
  checked_args.heal = args.heal;
  auto checking = vorn_revision::repository::verify::verify_fragment(repository, std::move(checked_args));
  auto checked = co_await std::move(checking);
  co_return call::detail_of(checked);
}

}  // namespace

// Appends to `out` without clearing it, as the other two do. Default arguments give "vfs: None,
// use_shared_store: Inherit" between the id and the store path.
void VornRepositoryCreateArgs::debug(std::string& out) const {
  out += "VornRepositoryCreateArgs { repository_url: ";
  repository_url.debug(out);
  out += ", description: ";
  description.debug(out);
  out += ", id: ";
  id.debug(out);
  out += ", vfs: ";
  out += vfs_name(vfs);
  out += ", use_shared_store: ";
  out += shared_store_mode_name(use_shared_store);
  out += ", shared_store_path: ";
  shared_store_path.debug(out);
  out += " }";
}

void VornRepositoryVerifyStateArgs::debug(std::string& out) const {
  out += "VornRepositoryVerifyStateArgs { path: ";
  path.debug(out);
  out += ", heal: ";
  debug_flag(out, heal);
  out += " }";
}

void VornRepositoryVerifyFragmentArgs::debug(std::string& out) const {
  out += "VornRepositoryVerifyFragmentArgs { hash: ";
  hash.debug(out);
  out += ", context: ";
  context.debug(out);
  out += ", heal: ";
  debug_flag(out, heal);
  out += " }";
}

// Answers the first failure in list order. With outcomes success, failure A, still running,
// failure B, the answer is A, the third goes back to the call layer, and B is dropped with the
// finished ones, so a later flush does not report it.
boost::asio::awaitable<VornErrorDetail> flush_local(VornRepositoryFlushArgs) {
  // Only flushes registered before the wait are judged; one still running
  // when the guarded set was taken goes back for the next flush command.
  auto outcomes = call::take_flush_outcomes();
  auto waiting = vorn_base::runtime::runtime_flush_guarded();
  co_await std::move(waiting);
  std::optional<StoreError> first;
  std::vector<std::shared_ptr<call::FlushOutcome>> unfinished;
  for (auto& outcome : outcomes) {
    // `failure` is looked at only after `done` was read as true with acquire order, which makes
    // visible what the flush wrote before a release store of `done`.
    if (!outcome->done.load(std::memory_order_acquire)) {
      unfinished.push_back(std::move(outcome));
      continue;
    }
    if (outcome->failure && !first) first = std::move(outcome->failure);
  }
  // Comes before the early return below, so that answering a failure does not lose the flushes
  // still running.
  call::return_flush_outcomes(std::move(unfinished));
  if (first) co_return call::detail_of(*first);
  co_return VornErrorDetail::success();
}

// The store section's `max_capacity` drives eviction and its `max_size` drives compaction; an
// absent or zero value leaves that step out. With 10 and 1000 the store sees an index load, an
// eviction to 10, then compactions with 1000.
boost::asio::awaitable<VornErrorDetail> gc_local(SharedRepository repository, VornRepositoryGcArgs,
                                                 std::optional<RepositoryWriteToken>) {
  auto dot = repository->dot_dir_path();
  if (!dot) co_return call::detail_of(RepositoryError(leaf::InvalidArguments{std::move(dot).error()}));
  // Loaded before the dry-run test, so a configuration that cannot be loaded fails a dry run too.
  auto loading = vorn_revision::repository::config::load_config(*dot / "config.toml");
  auto config = co_await std::move(loading);
  if (!config) co_return call::detail_of(config.error());
  // The context may be absent here; the run then counts as a real one, with file syncing off.
  auto command = vorn_revision::runtime::try_execution_context();
  if (command && command->global_args.dry_run) co_return VornErrorDetail::success();
  const bool sync = command ? command->global_args.sync_files : false;
  uint64_t target = 0;
  uint64_t capacity = 0;
  if (config->store) {
    target = config->store->max_size.value_or(0);
    capacity = config->store->max_capacity.value_or(0);
  }
  auto store = repository->immutable_store;
  // The index is loaded for eviction alone. A failed load is logged and not kept in `failure`, so
  // eviction still runs and the command can still answer 0.
  if (capacity != 0) {
    auto indexing = store->load_index(store);
    auto indexed = co_await std::move(indexing);
    if (!indexed)
      log::dispatch_log(
          log::Level::Warn, kRepositoryTarget,
          fmt::format("Garbage collection could not load the whole store index: {}", indexed.error().to_string()));
  }
  auto sink = vorn_revision::repository::stores::gc_event_sink();
  // The first failure of eviction or compaction is the command's result,
  // once both have had their turn.
  std::optional<StoreError> failure;
  if (capacity != 0) {
    auto evicting = store->evict(store, capacity, sync, sink);
    auto evicted = co_await std::move(evicting);
    if (!evicted) failure = std::move(evicted).error();
    // Logged whether eviction succeeded or not; an error waits in `failure` while compaction has
    // its turn.
    log::dispatch_log(log::Level::Detail, kMaintenanceTarget, "Store evictor done");
  }
  if (target != 0) {
    auto resuming = store->compact_resume_at(store);
    std::optional<uint64_t> at = co_await std::move(resuming);
    // Positions come from the store: the first from `compact_resume_at`, each later one from the
    // step before. Resuming at 3 with steps answering 5, 9 and none runs compactions at 3, 5 and
    // 9, then stops.
    for (;;) {
      auto compacting = store->compact(store, target, at, sync, sink);
      auto step = co_await std::move(compacting);
      // `step` has three outcomes: a position means more work, an empty optional means finished,
      // and an error ends the loop without a retry.
      if (step && *step) {
        log::dispatch_log(log::Level::Detail, kMaintenanceTarget,
                          fmt::format("Store compactor completed a step, now at {}", **step));
        at = *step;
        continue;
      }
      if (step) {
        log::dispatch_log(log::Level::Detail, kMaintenanceTarget, "Store compactor finished");
      } else {
        log::dispatch_log(log::Level::Warn, kMaintenanceTarget,
                          fmt::format("Store compactor failed: {}", step.error().to_string()));
        // An eviction failure already held is kept, so when both steps fail the command answers
        // the eviction's error. The log line above must come first, because the error is moved out
        // here.
        if (!failure) failure = std::move(step).error();
      }
      log::dispatch_log(log::Level::Detail, kMaintenanceTarget, "Store compactor done");
      break;
    }
  }
  if (failure) co_return call::detail_of(*failure);
  co_return VornErrorDetail::success();
}

boost::asio::awaitable<int32_t> create(VornGlobalArgs global, VornRepositoryCreateArgs args, Callback callback) {
  auto running = call::no_repository_call<VornRepositoryCreateArgs>("vorn::repository::create", std::move(global),
                                                                    std::move(args), std::move(callback), create_body);
  co_return co_await std::move(running);
}

// What is waited for belongs to the process, not to a repository, so `global` may be left at its
// defaults.
boost::asio::awaitable<int32_t> flush(VornGlobalArgs global, VornRepositoryFlushArgs args, Callback callback) {
  auto running = call::no_repository_call<VornRepositoryFlushArgs>("vorn::repository::flush", std::move(global), args,
                                                                   std::move(callback), flush_local);
  co_return co_await std::move(running);
}

// Counts as a write even with `dry_run`: that flag is looked at inside the body, once the write
// turn has been taken.
boost::asio::awaitable<int32_t> gc(VornGlobalArgs global, VornRepositoryGcArgs args, Callback callback) {
  auto running = call::repository_call<VornRepositoryGcArgs>("vorn::repository::gc", call::CallKind::Write,
                                                             std::move(global), args, std::move(callback), gc_local);
  co_return co_await std::move(running);
}

boost::asio::awaitable<int32_t> verify_state(VornGlobalArgs global, VornRepositoryVerifyStateArgs args,
                                             Callback callback) {
  // A dry run only reads: no write token, and nothing is healed. The service
  // gets the arguments as given and applies the same rule itself.
  const bool dry_run = global.dry_run;
  auto running = call::repository_call<VornRepositoryVerifyStateArgs>(
      "vorn::repository::verify_state", dry_run ? call::CallKind::Read : call::CallKind::Write, std::move(global),
      std::move(args), std::move(callback), dry_run ? verify_state_dry_run_local : verify_state_local);
  co_return co_await std::move(running);
}

boost::asio::awaitable<int32_t> verify_fragment(VornGlobalArgs global, VornRepositoryVerifyFragmentArgs args,
                                                Callback callback) {
  auto running = call::repository_call<VornRepositoryVerifyFragmentArgs>(
      "vorn::repository::verify_fragment", call::CallKind::Read, std::move(global), std::move(args),
      std::move(callback), verify_fragment_local);
  co_return co_await std::move(running);
}

// `run_blocking` receives the coroutine function and its arguments, not a started awaitable, so
// the call itself is made by the helper. The other blocking forms work the same way.
int32_t create_blocking(VornGlobalArgs global, VornRepositoryCreateArgs args, Callback callback) {
  return call::run_blocking<VornRepositoryCreateArgs>(create, std::move(global), std::move(args), std::move(callback));
}
int32_t flush_blocking(VornGlobalArgs global, VornRepositoryFlushArgs args, Callback callback) {
  return call::run_blocking<VornRepositoryFlushArgs>(flush, std::move(global), args, std::move(callback));
}
int32_t gc_blocking(VornGlobalArgs global, VornRepositoryGcArgs args, Callback callback) {
  return call::run_blocking<VornRepositoryGcArgs>(gc, std::move(global), args, std::move(callback));
}
int32_t verify_state_blocking(VornGlobalArgs global, VornRepositoryVerifyStateArgs args, Callback callback) {
  return call::run_blocking<VornRepositoryVerifyStateArgs>(verify_state, std::move(global), std::move(args),
                                                           std::move(callback));
}
int32_t verify_fragment_blocking(VornGlobalArgs global, VornRepositoryVerifyFragmentArgs args, Callback callback) {
  return call::run_blocking<VornRepositoryVerifyFragmentArgs>(verify_fragment, std::move(global), std::move(args),
                                                              std::move(callback));
}

}  // namespace vorn::repository
