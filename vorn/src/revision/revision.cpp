/*
 * Runs commit, history, info and sync against a repository. The public coroutines pass their
 * global settings, arguments and callback to call::repository_call, together with a read or write
 * kind and a worker from the anonymous namespace. That worker turns the interface arguments into
 * what the vorn_revision operation takes, awaits it and reduces the outcome to a VornErrorDetail,
 * while the caller gets an int32_t code. Commit and sync forward the write token to the operation;
 * history and info ignore it. Commit also swaps in a repository context that permits remote
 * writes, unless the call is local or offline. The blocking variants drive the same coroutines
 * through call::run_blocking.
 */
#include "vorn/src/revision/revision.h"

#include <utility>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/revision/history.h"
#include "vorn-revision/src/revision/info.h"
#include "vorn-revision/src/revision/sync.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/path.h"

namespace vorn::revision {

namespace {

using call::RepositoryWriteToken;
using call::VornErrorDetail;
using vorn_error_set::ext::forward_error_any;
using vorn_revision::commit::CommitError;

// Appends to out without clearing it and writes no separator, so the caller places the ", "
// between fields.
void debug_field(std::string& out, std::string_view name, const VornString& value) {
  out += name;
  out += ": ";
  value.debug(out);
}

void debug_list(std::string& out, std::string_view name, const VornArray<VornString>& values) {
  out += name;
  out += ": ";
  vorn_revision::interface::debug_strings(values, out);
}

// Bad link or layer message paths end the call before the commit starts. Links are checked first,
// so when both are bad only the link error is reported.
boost::asio::awaitable<VornErrorDetail> commit_local(SharedRepository repository, VornRevisionCommitArgs args,
                                                     std::optional<RepositoryWriteToken> token) {
  vorn_revision::commit::CommitOptions options;
  options.message = args.message.to_string();
  options.link = std::move(args.link).into_optional();
  // Paths and messages arrive as two separate arrays and are joined into one value here. A failure
  // is wrapped as a CommitError that says which of the two kinds was invalid.
  auto links = call::path_messages("link", args.link_paths, args.link_messages);
  if (!links)
    co_return call::detail_of(forward_error_any<CommitError>(std::move(links).error(), "Invalid link message path"));
  options.link_messages = std::move(*links);
  options.layer = std::move(args.layer).into_optional();
  auto layers = call::path_messages("layer", args.layer_paths, args.layer_messages);
  if (!layers)
    co_return call::detail_of(forward_error_any<CommitError>(std::move(layers).error(), "Invalid layer message path"));
  options.layer_messages = std::move(*layers);
  // The worker is not handed the VornGlobalArgs, so the local_only and offline flags are read from
  // the running command's context. The repository is moved away on the next line and must not be
  // used after it.
  auto command = vorn_revision::runtime::execution_context();
  SharedRepository committing_to = commit_repository(std::move(repository), command->global_args);
  // The commit operation takes a token by value, so a call that arrives without one gets an
  // unguarded token instead.
  RepositoryWriteToken held = token ? *token : RepositoryWriteToken::without_guard();
  auto committing = vorn_revision::commit::commit_boxed(std::move(committing_to), std::move(held), std::move(options));
  auto committed = co_await std::move(committing);
  co_return call::detail_of(committed);
}

// A read needs no write token; the unnamed parameter is there to match the worker signature that
// commit and sync share. The arguments are held by value in the coroutine frame, so the bytes
// handed to the options stay valid until the walk has finished.
boost::asio::awaitable<VornErrorDetail> history_local(SharedRepository repository, VornRevisionHistoryArgs args,
                                                      std::optional<RepositoryWriteToken>) {
  namespace walk = vorn_revision::revision::history;
  auto options = walk::HistoryOptions::from_interface(args.revision.as_bytes(), args.branch.as_bytes(), args.date,
                                                      args.length, args.only_branch);
  auto listing = walk::history(std::move(repository), std::move(options));
  auto listed = co_await std::move(listing);
  co_return call::detail_of(listed);
}

boost::asio::awaitable<VornErrorDetail> info_local(SharedRepository repository, VornRevisionInfoArgs args,
                                                   std::optional<RepositoryWriteToken>) {
  // The flags are integers and any non-zero value switches them on: delta = 2 asks for the delta
  // just as 1 does.
  auto asking = vorn_revision::revision::info::info(std::move(repository), std::move(args.revision).into_optional(),
                                                    args.delta != 0, args.metadata != 0);
  auto asked = co_await std::move(asking);
  co_return call::detail_of(asked);
}

// Copies into owned strings, keeping order and duplicates; an empty array gives an empty vector.
std::vector<std::string> texts(const VornArray<VornString>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const VornString& value : values) out.push_back(value.to_string());
  return out;
}

boost::asio::awaitable<VornErrorDetail> sync_local(SharedRepository repository, VornRevisionSyncArgs args,
                                                   std::optional<RepositoryWriteToken> token) {
  namespace moving = vorn_revision::revision::sync;
  moving::SyncOptions options;
  options.root_files = texts(args.root_files);
  options.dependency_tags = texts(args.dependency_tags);
  // An empty view leaves options.view at its default. One that cannot be made absolute ends the
  // call before the sync starts, and args.view is only read, not moved, so the error can still
  // quote the path as it was given.
  if (!args.view.empty()) {
    // Relative to the command's working directory when it has one, else the process's.
    auto view = vorn_revision::util::path::make_absolute(args.view.as_bytes());
    if (!view)
      co_return call::detail_of(
          forward_error_any<moving::SyncError>(std::move(view).error(), "Invalid path: " + args.view.to_string()));
    options.view = std::move(*view);
  }
  options.revision = std::move(args.revision).into_optional();
  options.dependency_depth_limit = args.dependency_depth_limit;
  options.dependency_recursive = args.dependency_recursive != 0;
  options.forward_changes = args.forward_changes != 0;
  options.reset = args.reset != 0;
  // The token is moved into the sync, which then holds it while the working tree changes; without
  // one, an unguarded token takes its place.
  RepositoryWriteToken held = token ? std::move(*token) : RepositoryWriteToken::without_guard();
  auto syncing = moving::sync(std::move(repository), std::move(held), std::move(options));
  auto synced = co_await std::move(syncing);
  co_return call::detail_of(synced);
}

}  // namespace

void VornRevisionCommitArgs::debug(std::string& out) const {
  out += "VornRevisionCommitArgs { ";
  debug_field(out, "message", message);
  out += ", ";
  debug_field(out, "link", link);
  out += ", ";
  debug_list(out, "link_paths", link_paths);
  out += ", ";
  debug_list(out, "link_messages", link_messages);
  out += ", ";
  debug_field(out, "layer", layer);
  out += ", ";
  debug_list(out, "layer_paths", layer_paths);
  out += ", ";
  debug_list(out, "layer_messages", layer_messages);
  out += " }";
}

void VornRevisionHistoryArgs::debug(std::string& out) const {
  out += "VornRevisionHistoryArgs { ";
  debug_field(out, "revision", revision);
  out += ", ";
  debug_field(out, "branch", branch);
  out += ", date: " + std::to_string(date) + ", length: " + std::to_string(length) +
         ", only_branch: " + std::to_string(only_branch) + " }";
}

// Flags print as their stored numbers, not as booleans: delta 1 and metadata 0 end the text with
// ", delta: 1, metadata: 0 }".
void VornRevisionInfoArgs::debug(std::string& out) const {
  out += "VornRevisionInfoArgs { ";
  debug_field(out, "revision", revision);
  out += ", delta: " + std::to_string(delta) + ", metadata: " + std::to_string(metadata) + " }";
}

void VornRevisionSyncArgs::debug(std::string& out) const {
  out += "VornRevisionSyncArgs { ";
  debug_field(out, "revision", revision);
  out += ", forward_changes: " + std::to_string(forward_changes) + ", reset: " + std::to_string(reset) + ", ";
  debug_list(out, "root_files", root_files);
  out += ", ";
  debug_list(out, "dependency_tags", dependency_tags);
  out += ", dependency_recursive: " + std::to_string(dependency_recursive) +
         ", dependency_depth_limit: " + std::to_string(dependency_depth_limit) + ", ";
  debug_field(out, "view", view);
  out += " }";
}

// With either flag set the same shared pointer comes back, so its existing skip_remote_write
// setting stands. With both clear, the flag is turned off on a separate context object, leaving
// the one the caller shares unchanged. For example, local_only = 1 with offline = 0 returns the
// input as it is.
SharedRepository commit_repository(SharedRepository repository, const VornGlobalArgs& global) {
  if (global.local_only || global.offline) return repository;
  auto online = repository->inherited();
  online.skip_remote_write = false;
  return std::make_shared<const vorn_revision::repository::context::RepositoryContext>(std::move(online));
}

boost::asio::awaitable<int32_t> commit(VornGlobalArgs global, VornRevisionCommitArgs args, Callback callback) {
  auto running =
      call::repository_call<VornRevisionCommitArgs>("vorn::revision::commit", call::CallKind::Write, std::move(global),
                                                    std::move(args), std::move(callback), commit_local);
  co_return co_await std::move(running);
}

// A refused commit comes back as a non-zero code, not as an exception: the remote tests expect 41
// when the server's branch has moved past the revision this copy built on.
int32_t commit_blocking(VornGlobalArgs global, VornRevisionCommitArgs args, Callback callback) {
  return call::run_blocking<VornRevisionCommitArgs>(commit, std::move(global), std::move(args), std::move(callback));
}

boost::asio::awaitable<int32_t> history(VornGlobalArgs global, VornRevisionHistoryArgs args, Callback callback) {
  auto running =
      call::repository_call<VornRevisionHistoryArgs>("vorn::revision::history", call::CallKind::Read, std::move(global),
                                                     std::move(args), std::move(callback), history_local);
  co_return co_await std::move(running);
}

int32_t history_blocking(VornGlobalArgs global, VornRevisionHistoryArgs args, Callback callback) {
  return call::run_blocking<VornRevisionHistoryArgs>(history, std::move(global), std::move(args), std::move(callback));
}

boost::asio::awaitable<int32_t> info(VornGlobalArgs global, VornRevisionInfoArgs args, Callback callback) {
  auto running =
      call::repository_call<VornRevisionInfoArgs>("vorn::revision::info", call::CallKind::Read, std::move(global),
                                                  std::move(args), std::move(callback), info_local);
  co_return co_await std::move(running);
}

int32_t info_blocking(VornGlobalArgs global, VornRevisionInfoArgs args, Callback callback) {
  return call::run_blocking<VornRevisionInfoArgs>(info, std::move(global), std::move(args), std::move(callback));
}

// Sync is a write call although it fetches from a server, because it changes the working tree and
// can move the copy's own branch.
boost::asio::awaitable<int32_t> sync(VornGlobalArgs global, VornRevisionSyncArgs args, Callback callback) {
  auto running =
      call::repository_call<VornRevisionSyncArgs>("vorn::revision::sync", call::CallKind::Write, std::move(global),
                                                  std::move(args), std::move(callback), sync_local);
  co_return co_await std::move(running);
}

int32_t sync_blocking(VornGlobalArgs global, VornRevisionSyncArgs args, Callback callback) {
  return call::run_blocking<VornRevisionSyncArgs>(sync, std::move(global), std::move(args), std::move(callback));
}

}  // namespace vorn::revision
