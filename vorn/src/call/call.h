// The frame every library command shares: global arguments and an argument
// record in, events out through the caller's callback, one result code back
// (0, the code of the failing kind, -1 for an internal error). A command runs
// in one of three kinds: a writing repository call (the repository's write
// token held while the body runs), a reading one (no token), or a call without
// a repository.
//
//   int32_t code = co_await vorn::revision::commit(global, std::move(args), on_event);   // on the library runtime
//   int32_t code = vorn::revision::commit_blocking(global, std::move(args), on_event);   // on a thread of its own
//
// The frame makes `repository_path` absolute, builds the command's execution
// context (its event relay, a UUID for an empty `command_id`), checks the dot
// directory (89 "Repository not found: <path>" when there is none), takes the
// write token (writing calls), opens the repository, runs the body inside the
// context, releases the repository to a background flush of its stores and
// completes: the completion event reaches the callback after every earlier
// event, then the closing event. The blocking form returns once the closing
// event has been handed to the callback.
//
// Process-wide: the per-repository write mutexes (write_token.h) and the
// ledger of background store flushes, which `vorn::repository::flush` waits
// for and reports. The ledger's mutex is held only to add or take entries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-base/src/runtime.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/relay.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-storage/src/immutable_store.h"
#include "vorn/src/remote/command.h"
#include "vorn/src/remote/service_call.h"
#include "vorn/src/remote/service_process.h"

namespace vorn::call {

using vorn_revision::event::VornErrorDetail;
using vorn_revision::event::VornEvent;
using vorn_revision::interface::VornArray;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
using vorn_revision::repository::write_token::RepositoryWriteToken;
using SharedRepository = vorn_revision::repository::context::SharedContext;
using WeakRepository = std::weak_ptr<const vorn_revision::repository::context::RepositoryContext>;
using SharedExecution = std::shared_ptr<vorn_revision::runtime::ExecutionContext>;

// Each event of one command, one at a time, in the order the command sent them.
using Callback = std::optional<vorn_revision::relay::EventDispatcher::Callback>;

// When the process sends its commands to the out-of-process service
// (VORN_USE_SERVICE, `[service] use_automatically`; decided by the first
// command), a command travels there whole and its events and code come back.
template <class Args>
boost::asio::awaitable<std::optional<int32_t>> through_service(VornGlobalArgs& global, const Args& args,
                                                               Callback& callback) {
  auto asking = remote::service_process::service_in_use();
  const bool use = co_await std::move(asking);
  if (!use) co_return std::nullopt;
  auto calling =
      remote::service_call::service_call(std::move(global), remote::command::encode_command(args), std::move(callback));
  const int32_t code = co_await std::move(calling);
  co_return code;
}

// The detail of a failure, its code taken from the kind (never from the
// variant's position in its set).
template <vorn_error_set::set::ErrorSetType S>
VornErrorDetail detail_of(const S& error) {
  return VornErrorDetail::from_error_with_code(error, vorn_base::error::result_code(error));
}
template <class T, vorn_error_set::set::ErrorSetType S>
VornErrorDetail detail_of(const std::expected<T, S>& result) {
  if (result) return VornErrorDetail::success();
  return detail_of(result.error());
}

// `repository_path` made absolute against `working_directory` (else the
// process's current directory) and written back as its display text; when
// that fails the text is taken unchanged.
std::filesystem::path resolve_repository_path(VornGlobalArgs& args);

// The command's execution context with its event relay.
SharedExecution setup_execution(VornGlobalArgs args, Callback callback);

struct Prepared {
  std::filesystem::path path;
  SharedExecution context;
};
// The common start of the repository calls: the absolute path and the
// context, or the finished command's code (89 after its completion event;
// 4 with only the closing event when the dot directory cannot be looked up).
boost::asio::awaitable<std::variant<Prepared, int32_t>> prepare_repository_call(VornGlobalArgs args, Callback callback);

// Hands the repository's stores to a background flush (recorded in the
// ledger), keeps them open when asked, and lets go of the repository.
WeakRepository post_command_cleanup(SharedRepository repository);
// One warning line when the repository outlived its command.
void check_no_lingering_repository(const std::optional<WeakRepository>& weak);

// The two start lines ("Executing command: ", "Command arguments: ") and the finish line.
void log_command_info(std::string_view name, const std::string& arguments_debug);
void log_command_done(std::string_view name, std::chrono::steady_clock::time_point start);

// Each entry relative to the root, in order; the first failure is returned.
std::expected<std::vector<vorn_revision::util::path::RelativePath>, vorn_revision::util::path::PathError>
convert_user_paths(const std::filesystem::path& root, const VornArray<VornString>& paths);
// Per-path messages; unequal counts log one warning and give an empty map; a
// later equal path replaces an earlier one.
std::expected<std::map<std::string, std::string>, vorn_revision::util::path::PathError> path_messages(
    std::string_view kind, const VornArray<VornString>& paths, const VornArray<VornString>& messages);

// --- background flushes ----------------------------------------------------------------

// The first failure of a background store flush, kept until a repository
// flush command reports it.
struct FlushOutcome {
  std::atomic<bool> done{false};
  std::optional<vorn_storage::immutable_store::StoreError> failure;  // written before `done`
};
// Entries registered so far (each before its flush is spawned); flushes that
// ended without a failure may already have left.
std::vector<std::shared_ptr<FlushOutcome>> take_flush_outcomes();
// Entries whose flush had not ended when they were taken go back, first.
void return_flush_outcomes(std::vector<std::shared_ptr<FlushOutcome>> outcomes);

// --- the frames --------------------------------------------------------------------------

enum class CallKind : uint8_t { Read, Write };

// A command body over an opened repository; the token is there in a writing call.
template <class Args>
using RepositoryBody = boost::asio::awaitable<VornErrorDetail> (*)(SharedRepository repository, Args args,
                                                                   std::optional<RepositoryWriteToken> token);
template <class Args>
using PlainBody = boost::asio::awaitable<VornErrorDetail> (*)(Args args);

namespace detail {

boost::asio::awaitable<int32_t> scoped(SharedExecution context, boost::asio::awaitable<int32_t> body);
boost::asio::awaitable<std::expected<SharedRepository, VornErrorDetail>> open_repository(
    std::filesystem::path path, std::optional<RepositoryWriteToken> token, CallKind kind);
boost::asio::awaitable<int32_t> complete(VornErrorDetail detail);

template <class Args>
boost::asio::awaitable<int32_t> run_repository_body(std::string_view name, CallKind kind, std::filesystem::path path,
                                                    Args args, RepositoryBody<Args> body) {
  std::optional<RepositoryWriteToken> token;
  if (kind == CallKind::Write) {
    auto acquiring = RepositoryWriteToken::acquire(path);
    token = co_await std::move(acquiring);
  }
  std::string arguments;
  if (vorn_base::log::enabled(vorn_base::log::Level::Detail)) args.debug(arguments);
  log_command_info(name, arguments);
  const auto start = std::chrono::steady_clock::now();
  auto opening = open_repository(path, token, kind);
  auto opened = co_await std::move(opening);
  VornErrorDetail detail;
  std::optional<WeakRepository> weak;
  if (!opened) {
    detail = std::move(opened.error());
  } else {
    SharedRepository repository = std::move(*opened);
    auto running = body(repository, std::move(args), std::move(token));
    detail = co_await std::move(running);
    weak = post_command_cleanup(std::move(repository));
  }
  check_no_lingering_repository(weak);
  log_command_done(name, start);
  auto completing = complete(std::move(detail));
  co_return co_await std::move(completing);
}

template <class Args>
boost::asio::awaitable<int32_t> run_plain_body(std::string_view name, Args args, PlainBody<Args> body) {
  std::string arguments;
  if (vorn_base::log::enabled(vorn_base::log::Level::Detail)) args.debug(arguments);
  log_command_info(name, arguments);
  const auto start = std::chrono::steady_clock::now();
  auto running = body(std::move(args));
  VornErrorDetail detail = co_await std::move(running);
  log_command_done(name, start);
  auto completing = complete(std::move(detail));
  co_return co_await std::move(completing);
}

}  // namespace detail

// A repository command of either kind.
template <class Args>
boost::asio::awaitable<int32_t> repository_call(std::string_view name, CallKind kind, VornGlobalArgs global, Args args,
                                                Callback callback, RepositoryBody<Args> body) {
  auto serving = through_service(global, args, callback);
  auto served = co_await std::move(serving);
  if (served) co_return *served;
  auto preparing = prepare_repository_call(std::move(global), std::move(callback));
  auto prepared = co_await std::move(preparing);
  if (auto* code = std::get_if<int32_t>(&prepared)) co_return *code;
  Prepared ready = std::get<Prepared>(std::move(prepared));
  auto running = detail::run_repository_body(name, kind, std::move(ready.path), std::move(args), body);
  auto in_context = detail::scoped(std::move(ready.context), std::move(running));
  co_return co_await std::move(in_context);
}

// A command without a repository (no path resolution, no dot-directory check).
template <class Args>
boost::asio::awaitable<int32_t> no_repository_call(std::string_view name, VornGlobalArgs global, Args args,
                                                   Callback callback, PlainBody<Args> body) {
  auto serving = through_service(global, args, callback);
  auto served = co_await std::move(serving);
  if (served) co_return *served;
  SharedExecution context = setup_execution(std::move(global), std::move(callback));
  auto running = detail::run_plain_body(name, std::move(args), body);
  auto in_context = detail::scoped(std::move(context), std::move(running));
  co_return co_await std::move(in_context);
}

// --- the blocking form ------------------------------------------------------------------

// Runs the command on the library's core runtime and blocks the calling
// thread (never a worker of that runtime) until it has returned and, with a
// callback, until the closing event has been handed to it. A command that
// could not run to its end answers -1.
int32_t block_on_command(std::function<boost::asio::awaitable<int32_t>(Callback)> command, Callback callback);

template <class Args>
using Command = boost::asio::awaitable<int32_t> (*)(VornGlobalArgs global, Args args, Callback callback);

template <class Args>
int32_t run_blocking(Command<Args> command, VornGlobalArgs global, Args args, Callback callback) {
  auto shared_args = std::make_shared<Args>(std::move(args));
  auto shared_global = std::make_shared<VornGlobalArgs>(std::move(global));
  return block_on_command(
      [command, shared_global, shared_args](Callback wrapped) {
        return command(std::move(*shared_global), std::move(*shared_args), std::move(wrapped));
      },
      std::move(callback));
}

}  // namespace vorn::call
