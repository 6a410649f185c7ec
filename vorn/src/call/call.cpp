/*
 * Carries a repository command from its raw arguments to its result code. prepare_repository_call
 * fixes the path, builds the context and checks the dot directory; detail::open_repository,
 * post_command_cleanup and detail::complete then serve the command body, in that order, inside the
 * scope set by detail::scoped. Cleanup starts a background flush and records its outcome in a
 * process-wide ledger, from which take_flush_outcomes and return_flush_outcomes move entries out
 * and back. block_on_command drives a whole command from a blocked thread and turns a run that
 * broke off into -1.
 */
#include "vorn/src/call/call.h"
#include "vorn-transport/src/connection/establish.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/version.h"
#include "vorn-revision/src/repository/dot_dir.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-transport/src/connection/establish.h"
#include "vorn/src/call/test_hooks.h"

namespace vorn::call {

namespace {

namespace leaf = vorn_base::error;
namespace log = vorn_base::log;
using vorn_revision::repository::error::RepositoryError;
using vorn_revision::util::path::PathError;
using vorn_revision::util::path::RelativePath;
using vorn_storage::immutable_store::ImmutableStore;
using vorn_storage::immutable_store::StoreError;
using vorn_storage::mutable_store::MutableStore;

constexpr std::string_view kUtilTarget = "vorn::util";
constexpr std::string_view kCallTarget = "vorn::call";

// Converts to the pointer type VORN_CONTEXT takes, handing over the caller's share of ownership.
template <class T>
std::shared_ptr<const vorn_base::runtime::ContextValue> as_value(std::shared_ptr<T> context) {
  return std::shared_ptr<const vorn_base::runtime::ContextValue>(std::move(context));
}

// Null selects the real lookup. Atomic, because a command may read it on another thread than the
// one that sets it.
std::atomic<testing::DotDirLookup> dot_dir_lookup{nullptr};

std::expected<std::filesystem::path, std::string> lookup_dot_dir(const std::filesystem::path& root) {
  // Loaded once, so a hook cleared between the check and the call cannot lead to a call through
  // null.
  if (auto lookup = dot_dir_lookup.load(std::memory_order_acquire)) return lookup(root);
  return vorn_revision::repository::dot_dir::get_dot_vorn_path(root);
}

// --- the ledger of background flushes ---

struct FlushLedger {
  // Guards the list only; an outcome's own fields are published through its done flag.
  std::mutex mu;
  std::vector<std::shared_ptr<FlushOutcome>> outcomes;  // guarded by mu
};

FlushLedger& ledger() {
  static FlushLedger* kept = platform::lifetime::keep_until_exit<FlushLedger>();
  return *kept;
}

std::shared_ptr<FlushOutcome> register_flush() {
  auto outcome = std::make_shared<FlushOutcome>();
  FlushLedger& l = ledger();
  std::lock_guard lock(l.mu);
  // Flushes that ended well have nothing left to report; dropping them here
  // keeps the ledger small between flush commands.
  std::erase_if(l.outcomes, [](const std::shared_ptr<FlushOutcome>& o) {
    // done is read first, with acquire, so the failure written before it is visible. A running
    // flush must not have its failure read, and a failed one stays until it is taken.
    return o->done.load(std::memory_order_acquire) && !o->failure;
  });
  l.outcomes.push_back(outcome);
  return outcome;
}

// Both stores, immutable first; the first failure is kept for the next
// repository flush command, which reports it instead of success. A failed
// immutable flush holds the mutable one back: its records (a branch head
// above all) may name content that did not land. The lock and the store
// hold stay with the task until the flush has ended.
boost::asio::awaitable<void> flush_stores(std::shared_ptr<ImmutableStore> immutable,
                                          std::shared_ptr<MutableStore> mutable_store, bool sync,
                                          std::shared_ptr<vorn_revision::repository::context::RepositoryLock> lock,
                                          vorn_storage::local::store_lock::StoreHold hold,
                                          std::shared_ptr<FlushOutcome> outcome) {
  std::optional<StoreError> failure;
  if (immutable) {
    auto flushing = immutable->flush(immutable, sync);
    auto flushed = co_await std::move(flushing);
    if (!flushed)
      failure = vorn_error_set::ext::forward_error_any<StoreError>(std::move(flushed).error(),
                                                                   "Failed to flush the immutable store");
  }
  // An absent store counts as flushed: without an immutable store failure stays empty and the
  // mutable flush still runs.
  if (mutable_store && !failure) {
    auto flushing = mutable_store->flush(mutable_store, sync);
    auto flushed = co_await std::move(flushing);
    if (!flushed)
      failure = vorn_error_set::ext::forward_error_any<StoreError>(std::move(flushed).error(),
                                                                   "Failed to flush the mutable store");
  }
  outcome->failure = std::move(failure);
  // Comes after the failure is written: a reader that sees done as true may read failure without a
  // lock.
  outcome->done.store(true, std::memory_order_release);
  // Gives up this task's shares here rather than when the coroutine frame is destroyed, and only
  // once the outcome is published.
  lock.reset();
  hold.reset();
}

}  // namespace

// Process-wide: it affects each later lookup until it is set again; null restores the real one.
void testing::set_dot_dir_lookup(DotDirLookup lookup) noexcept {
  dot_dir_lookup.store(lookup, std::memory_order_release);
}

std::filesystem::path resolve_repository_path(VornGlobalArgs& args) {
  const std::string text = args.repository_path.to_string();
  std::optional<std::string> base = std::move(VornString(args.working_directory)).into_optional();
  // Only points into base, which therefore has to outlive the call below.
  std::optional<std::string_view> base_view;
  if (base) base_view = *base;
  auto absolute = vorn_revision::util::path::make_absolute_from(text, base_view);
  // On this path args.repository_path stays as the caller wrote it.
  if (!absolute) return std::filesystem::path(text);
  // An empty or "." path names the base itself, without a trailing separator.
  *absolute = absolute->lexically_normal();
  // Normalizing keeps a trailing separator, which shows as an empty file name: "/work/sub/./repo/"
  // becomes "/work/sub/repo/", and its parent_path is "/work/sub/repo". A bare root has no file
  // name either and must stay as it is.
  if (!absolute->has_filename() && absolute->has_parent_path() && *absolute != absolute->root_path())
    *absolute = absolute->parent_path();
  // Written back so that the execution context built from these arguments holds the same path as
  // the one returned.
  args.repository_path = VornString::from_path(*absolute);
  return *absolute;
}

// The arguments move into the context, so the repository path has to be resolved before this call.
SharedExecution setup_execution(VornGlobalArgs args, Callback callback) {
  // Remote commands reach revision servers through the transport; a
  // connector a test installed first is kept.
  vorn_transport::connection::install_once();
  auto dispatcher = vorn_revision::relay::EventDispatcher::make(std::move(callback));
  return vorn_revision::runtime::ExecutionContext::new_client(std::move(args), std::move(dispatcher));
}

namespace detail {

// Lets everything under body find the context without a parameter. An awaitable starts only when
// awaited, so no part of body runs before the scope is in place.
boost::asio::awaitable<int32_t> scoped(SharedExecution context, boost::asio::awaitable<int32_t> body) {
  auto in_scope = vorn_base::runtime::VORN_CONTEXT.scope(as_value(std::move(context)), std::move(body));
  co_return co_await std::move(in_scope);
}

boost::asio::awaitable<std::expected<SharedRepository, VornErrorDetail>> open_repository(
    std::filesystem::path path, std::optional<RepositoryWriteToken> token, CallKind kind) {
  namespace open = vorn_revision::repository::open;
  // kind alone decides the access; for a write the caller has acquired the token before coming
  // here.
  const open::Access access = kind == CallKind::Write ? open::Access::Write : open::Access::Read;
  auto opening = open::load_and_connect_with_token(std::move(token), std::move(path), access);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(detail_of(opened.error()));
  co_return std::move(*opened);
}

// Needs a current execution context, so it has to run inside scoped.
boost::asio::awaitable<int32_t> complete(VornErrorDetail detail) {
  auto context = vorn_revision::runtime::execution_context();
  auto completing = context->dispatcher.complete(std::move(detail));
  co_return co_await std::move(completing);
}

}  // namespace detail

namespace {

// A coroutine of its own, so that completion runs inside a scope, which prepare_repository_call
// itself has not entered.
boost::asio::awaitable<int32_t> complete_not_found(std::filesystem::path path) {
  RepositoryError error(leaf::RepositoryNotFound{VornString::from_path(path).to_string()});
  auto completing = detail::complete(detail_of(error));
  co_return co_await std::move(completing);
}

}  // namespace

// When this yields a code, the command has already ended and its events are sent, so the caller
// returns the code and must not complete again.
boost::asio::awaitable<std::variant<Prepared, int32_t>> prepare_repository_call(VornGlobalArgs args,
                                                                                Callback callback) {
  std::filesystem::path path = resolve_repository_path(args);
  SharedExecution context = setup_execution(std::move(args), std::move(callback));
  auto dot = lookup_dot_dir(path);
  if (!dot) {
    // No completion event: the caller sees only the closing event, which
    // the drain hands over before this code is returned.
    auto draining = context->dispatcher.drain();
    co_await std::move(draining);
    co_return int32_t{vorn_base::error::kResultCode<leaf::InvalidPath>};
  }
  std::error_code ec;
  // With the error_code overload nothing is thrown: a dot directory that is missing, is a plain
  // file or cannot be examined is reported as not found.
  if (std::filesystem::is_directory(*dot, ec)) co_return Prepared{std::move(path), std::move(context)};
  auto completing = detail::scoped(context, complete_not_found(path));
  int32_t code = co_await std::move(completing);
  co_return code;
}

// Does not wait for the flush, so the command may complete while its stores are still being
// written; a failure surfaces through the ledger.
WeakRepository post_command_cleanup(SharedRepository repository) {
  auto command = vorn_revision::runtime::try_execution_context();
  // Outside a command scope the flush is not synced and the stores are not kept alive.
  const bool sync = command ? command->global_args.sync_files : false;
  auto immutable = repository->immutable_store;
  auto mutable_store = repository->mutable_store;
  // The flush gets its own shares of the stores, the lock and the hold, but not of the repository,
  // so the repository can expire while the flush still runs.
  auto flushing = flush_stores(immutable, mutable_store, sync, repository->repository_lock, repository->store_hold,
                               register_flush());
  // Spawned under a default context, since the task may go on after the command whose context is
  // current here has ended.
  vorn_base::runtime::VORN_CONTEXT.sync_scope(as_value(vorn_revision::runtime::ExecutionContext::make_default()),
                                              [&flushing] { vorn_base::runtime::spawn_guarded(std::move(flushing)); });
  if (command) {
    auto keep = VornGlobalArgs::store_keep_alive_duration(command->global_args.keep_stores,
                                                          command->global_args.store_keep_alive_seconds);
    if (keep && immutable && mutable_store)
      vorn_revision::repository::stores::keep_stores_alive(immutable, mutable_store, *keep);
  }
  // Taken before the reset, so that check_no_lingering_repository can later tell whether a command
  // body held on to the repository.
  WeakRepository weak = repository;
  repository.reset();
  return weak;
}

// An empty optional means the repository never opened. A lingering reference is only logged; the
// command's result does not change.
void check_no_lingering_repository(const std::optional<WeakRepository>& weak) {
  if (weak && !weak->expired())
    log::dispatch_log(log::Level::Warn, kCallTarget, "Repository has strong reference remaining after completion");
}

void log_command_info(std::string_view name, const std::string& arguments_debug) {
  // Checked before formatting, so a disabled level costs no string building.
  if (!log::enabled(log::Level::Detail)) return;
  log::dispatch_log(
      log::Level::Detail, kUtilTarget,
      fmt::format("Executing command: {} {}", name, std::string_view(vorn_base::version::VORN_LIBRARY_VERSION)));
  log::dispatch_log(log::Level::Detail, kUtilTarget, fmt::format("Command arguments: {}", arguments_debug));
}

void log_command_done(std::string_view name, std::chrono::steady_clock::time_point start) {
  if (!log::enabled(log::Level::Detail)) return;
  // The steady clock keeps a change of the system time out of the duration; 1.234 seconds prints
  // as "1.23s".
  const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  log::dispatch_log(log::Level::Detail, kUtilTarget, fmt::format("Finished command: {} ({:.2f}s)", name, seconds));
}

// Absolute entries inside the root are accepted: with root "/t", "/t/a/b" becomes "a/b". On a
// failure the entries converted so far are discarded.
std::expected<std::vector<RelativePath>, PathError> convert_user_paths(const std::filesystem::path& root,
                                                                       const VornArray<VornString>& paths) {
  std::vector<RelativePath> out;
  out.reserve(paths.size());
  for (const VornString& entry : paths) {
    auto relative = RelativePath::new_from_user_path(root, std::filesystem::path(entry.to_string()));
    if (!relative) return std::unexpected(std::move(relative).error());
    out.push_back(std::move(*relative));
  }
  return out;
}

std::expected<std::map<std::string, std::string>, PathError> path_messages(std::string_view kind,
                                                                           const VornArray<VornString>& paths,
                                                                           const VornArray<VornString>& messages) {
  std::map<std::string, std::string> out;
  // The loop below indexes messages by a path's position, which is valid only for equal counts.
  if (paths.size() != messages.size()) {
    log::dispatch_log(log::Level::Warn, kUtilTarget,
                      fmt::format("{}_paths length ({}) does not match {}_messages length ({}), ignoring per-{} "
                                  "messages",
                                  kind, paths.size(), kind, messages.size(), kind));
    return out;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    auto relative = RelativePath::new_from_initial_path(paths[i].to_string());
    if (!relative) return std::unexpected(std::move(relative).error());
    // The key is the normalized text, so "./x/y" and "x/y" share one entry.
    out.insert_or_assign(std::string(relative->as_str()), messages[i].to_string());
  }
  return out;
}

// Empties the ledger in one step under the lock, so two callers never receive the same entry. An
// entry that is neither waited for nor returned takes its failure with it.
std::vector<std::shared_ptr<FlushOutcome>> take_flush_outcomes() {
  FlushLedger& l = ledger();
  std::lock_guard lock(l.mu);
  return std::exchange(l.outcomes, {});
}

void return_flush_outcomes(std::vector<std::shared_ptr<FlushOutcome>> outcomes) {
  if (outcomes.empty()) return;
  FlushLedger& l = ledger();
  std::lock_guard lock(l.mu);
  // Entries registered in the meantime go behind the returned ones: returning a and b after c was
  // added leaves a, b, c.
  outcomes.insert(outcomes.end(), std::make_move_iterator(l.outcomes.begin()),
                  std::make_move_iterator(l.outcomes.end()));
  l.outcomes = std::move(outcomes);
}

int32_t block_on_command(std::function<boost::asio::awaitable<int32_t>(Callback)> command, Callback callback) {
  // With a callback, the closing event is the last thing it sees: wait for it
  // as well as for the code, so the caller's state is final on return.
  std::shared_ptr<std::promise<void>> closed;
  std::future<void> closing;
  if (callback && *callback) {
    // Shared, because std::function needs a copyable callable and std::promise can only be moved;
    // the wrapper is copied into report below.
    closed = std::make_shared<std::promise<void>>();
    closing = closed->get_future();
    callback = [inner = std::move(*callback), closed](const VornEvent& event) {
      // The caller's callback finishes with the closing event before the promise wakes the blocked
      // thread.
      inner(event);
      if (event.index() == vorn_revision::event::VornEventIndex::StreamEnd) closed->set_value();
    };
  }
  // A command whose task ended with an exception (a resource the system
  // refused, a descriptor past the open-file limit) answers -1; its error
  // event says why, so the caller's answer is not left without a cause.
  Callback report = callback;
  // callback is moved away here, which is why report was copied first.
  auto ran = vorn_base::runtime::core_runtime().block_on(command(std::move(callback)));
  // A command that fails in the usual way returns its code as a value and passes this check; only
  // a run that broke off enters.
  if (!ran) {
    log::dispatch_log(log::Level::Error, kUtilTarget, fmt::format("command failed: {}", ran.error().message));
    if (report && *report && !ran.error().message.empty()) {
      (*report)(vorn_revision::event::VornEvent::make<1>(vorn_revision::event::VornEvent1Data{
          .f0 = 0, .f1 = vorn_revision::event::VornString::from_bytes(ran.error().message)}));
    }
    // Does not wait for the closing event, which a command that broke off may never have sent.
    return -1;
  }
  // Without a callback no future was made, so there is nothing to wait for.
  if (closing.valid()) closing.wait();
  return *ran;
}

}  // namespace vorn::call
