/*
 * Turns calls from the web interface into work on the engine's runtime. A command reads its
 * arguments synchronously and rejects the call at the first bad one; otherwise it hands a
 * coroutine to start(), which spawns it and returns at once. answer() awaits that coroutine and
 * gives its result to the resolver, so a call ends either in a reject before the spawn or in one
 * respond after it. The bodies own their arguments, since they run on after the command has
 * returned. The two steps at the end are called directly by the application and answer nobody.
 */
#include "src/core/byo_claude/commands.h"

#include <functional>

#include <fmt/format.h>

#include "platform/json/json_text.h"
#include "src/core/app/commands.h"
#include "src/core/byo_chatgpt/computer_login.h"
#include "src/core/byo_claude/auth.h"
#include "src/core/byo_claude/detect.h"
#include "src/core/byo_claude/install.h"
#include "src/core/byo_claude/process.h"
#include "src/core/byo_claude/turn.h"
#include "src/core/runtime.h"
#include "src/core/server/http_server.h"

namespace app_lib::core::byo_claude::commands {

namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Result = desktop::CommandResult;

// Only the error side of the outcome is read; on success the caller's value is the answer, so an
// outcome that carries nothing can still answer null.
template <class T>
Result as_result(const Outcome<T>& outcome, json value) {
  if (!outcome) return std::unexpected(json(std::string(code(outcome.error()))));
  return value;
}

// std::unexpected<json> converts to both Result and TextResult, so bodies of either kind can
// return it.
std::unexpected<json> error_result(ByoClaudeError e) { return std::unexpected(json(std::string(code(e)))); }

template <class R>
boost::asio::awaitable<void> answer(desktop::Resolver resolver, boost::asio::awaitable<R> body) {
  // An awaitable can only be moved, and awaiting consumes it, so the body runs exactly once.
  auto result = co_await std::move(body);
  resolver.respond(std::move(result));
}

// The resolver is copied out of the invoke and the body is moved in, so the spawned coroutine
// holds no reference to `inv`, which dies when the command returns. A new body must take its
// parameters by value for the same reason: an asio awaitable does not run until it is awaited, and
// a reference to a command's local would dangle by then.
template <class R>
void start(const desktop::Invoke& inv, boost::asio::awaitable<R> body) {
  async_runtime().spawn(answer(inv.resolver, std::move(body)));
}

// As text: a JSON value would reach the page with its members sorted.
desktop::TextResult as_text(const nlohmann::ordered_json& value) {
  return desktop::JsonText{platform::json::text(value)};
}

fs::path data_folder() { return app::commands::get_vesk_data_folder_path(); }

// A CLI that is not found is an answer here, not an error: the page gets installed=false and a
// null version.
boost::asio::awaitable<Result> detect_body() {
  auto found = co_await detect::find_claude();
  co_return detect::detection_of(found);
}

boost::asio::awaitable<Result> install_body(desktop::Channel channel) {
  // Progress is best effort: the result of send() is dropped, so a page that no longer listens
  // does not stop the install. The lambda keeps its own copy of the channel, because it is moved
  // into the operation.
  std::function<void(std::string_view)> progress = [channel](std::string_view stage) {
    (void)channel.send(json(std::string(stage)));
  };
  auto op = install::byo_claude_install(data_folder(), install::InstallSettings::from_env(), std::move(progress));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return error_result(outcome.error());
  co_return *outcome;
}

boost::asio::awaitable<desktop::TextResult> status_body(std::string account) {
  auto op = auth::byo_claude_auth_status(data_folder(), std::move(account), auth::AuthSettings::from_env());
  auto status = co_await std::move(op);
  if (!status) co_return error_result(status.error());
  co_return as_text(status->to_json());
}

boost::asio::awaitable<Result> logout_body(std::string account) {
  auto done = co_await auth::byo_claude_auth_logout(data_folder(), std::move(account));
  co_return as_result(done, json(nullptr));
}

boost::asio::awaitable<desktop::TextResult> login_body(std::string account, desktop::Channel channel) {
  std::function<void(const json&)> on_event = [channel](const json& event) { (void)channel.send(event); };
  auto op = auth::byo_claude_auth_login(data_folder(), std::move(account), auth::AuthSettings::from_env(),
                                        std::move(on_event));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return error_result(outcome.error());
  co_return as_text(*outcome);
}

// The parameter hides the function code() inside this body; the error text is made in as_result(),
// where the name still means the function.
boost::asio::awaitable<Result> code_body(std::string code) {
  auto done = co_await auth::byo_claude_auth_login_code(std::move(code));
  co_return as_result(done, json(nullptr));
}

// A false is sent as an ordinary result, not as an error.
boost::asio::awaitable<Result> cancel_body() {
  const bool received = co_await auth::byo_claude_auth_cancel();
  co_return json(received);
}

boost::asio::awaitable<Result> computer_login_body(std::string segment, byo_chatgpt::Operation op) {
  // computer_login() is a plain synchronous call, so it goes to a blocking thread and leaves the
  // async workers free. The lambda owns the segment, as it may outlive this frame.
  auto job = async_runtime().spawn_blocking([segment = std::move(segment), op] {
    return byo_chatgpt::computer_login(data_folder(), segment, op, byo_chatgpt::LinkEnv::from_process());
  });
  auto joined = co_await job.join();
  // Two layers can fail. The outer one means that the job itself did not finish and gets a fixed
  // text; the inner one is the login's own error, passed on as it is.
  if (!joined) co_return std::unexpected(json("computer_login_failed"));
  if (!*joined) co_return std::unexpected(json(joined->error()));
  co_return **joined;
}

// The answer is sent as soon as start_turn() has returned, while the turn's events travel over the
// channel through the sink. The sink holds its own copy of the channel for as long as the turn
// keeps the sink.
boost::asio::awaitable<Result> turn_start_body(turn::TurnRequest request, turn::TurnDeps deps,
                                               desktop::Channel channel) {
  // As text: a JSON value would reach the page with its members sorted.
  turn::EventSink sink = [channel](const nlohmann::ordered_json& event) {
    (void)channel.send(desktop::JsonText{platform::json::text(event)});
  };
  auto op = turn::start_turn(std::move(request), std::move(deps), std::move(sink));
  auto started = co_await std::move(op);
  if (!started) co_return error_result(started.error());
  co_return json(*started);
}

boost::asio::awaitable<Result> turn_stop_body(std::string turn_id) {
  const bool sent = co_await turn::stop_turn(std::move(turn_id));
  co_return json(sent);
}

}  // namespace

void byo_claude_detect_command(desktop::Invoke inv) { start(inv, detect_body()); }

void byo_claude_install_command(desktop::Invoke inv) {
  auto channel = desktop::channel_arg(inv, "onProgress");
  // reject() is returned from a void function to leave at once: nothing has been spawned yet, so
  // the resolver is not used a second time.
  if (!channel) return inv.resolver.reject(channel.error());
  start(inv, install_body(std::move(*channel)));
}

void byo_claude_auth_status_command(desktop::Invoke inv) {
  auto account = desktop::arg<std::string>(inv, "account");
  if (!account) return inv.resolver.reject(account.error());
  start(inv, status_body(std::move(*account)));
}

void byo_claude_auth_login_command(desktop::Invoke inv) {
  auto account = desktop::arg<std::string>(inv, "account");
  if (!account) return inv.resolver.reject(account.error());
  auto channel = desktop::channel_arg(inv, "onEvent");
  if (!channel) return inv.resolver.reject(channel.error());
  start(inv, login_body(std::move(*account), std::move(*channel)));
}

void byo_claude_auth_login_code_command(desktop::Invoke inv) {
  auto code = desktop::arg<std::string>(inv, "code");
  if (!code) return inv.resolver.reject(code.error());
  start(inv, code_body(std::move(*code)));
}

void byo_claude_auth_cancel_command(desktop::Invoke inv) { start(inv, cancel_body()); }

void byo_claude_auth_logout_command(desktop::Invoke inv) {
  auto account = desktop::arg<std::string>(inv, "account");
  if (!account) return inv.resolver.reject(account.error());
  start(inv, logout_body(std::move(*account)));
}

void byo_chatgpt_computer_login_command(desktop::Invoke inv) {
  auto segment = desktop::arg<std::string>(inv, "segment");
  if (!segment) return inv.resolver.reject(segment.error());
  auto operation = desktop::arg<std::string>(inv, "operation");
  if (!operation) return inv.resolver.reject(operation.error());
  auto op = byo_chatgpt::parse_operation(*operation);
  // The message spells out the accepted names by hand, so it must change together with
  // parse_operation().
  if (!op) {
    return inv.resolver.reject(desktop::detail::invalid_args(
        inv, "operation",
        fmt::format("unknown variant `{}`, expected one of `detect`, `status`, `link`, `confirm`, `unlink`",
                    *operation)));
  }
  start(inv, computer_login_body(std::move(*segment), *op));
}

void byo_claude_turn_start_command(desktop::Invoke inv) {
  auto value = desktop::arg<json>(inv, "request");
  if (!value) return inv.resolver.reject(value.error());
  auto request = turn::parse_request(*value);
  // A request that is valid JSON but breaks the turn's own rules is reported like a missing
  // argument, under the name "request".
  if (!request) return inv.resolver.reject(desktop::detail::invalid_args(inv, "request", request.error()));
  auto channel = desktop::channel_arg(inv, "onEvent");
  if (!channel) return inv.resolver.reject(channel.error());
  turn::TurnDeps deps;
  deps.data_folder = data_folder();
  // The port the loopback server bound at start-up; none when it is not bound.
  if (auto port = inv.app().try_state<server::http_server::LocalServerPort>()) deps.server_port = port->port;
  // This is the whole environment of the application, taken when the command arrives;
  // own_environment() does not apply the allow-list.
  deps.environment = own_environment();
  // A callback rather than a path: the search, which may start several child processes, begins
  // only when the turn asks for it, and each call searches again.
  deps.find_cli = [] { return detect::supported_claude(); };
  start(inv, turn_start_body(std::move(*request), std::move(deps), std::move(*channel)));
}

void byo_claude_turn_stop_command(desktop::Invoke inv) {
  auto turn_id = desktop::arg<std::string>(inv, "turnId");
  if (!turn_id) return inv.resolver.reject(turn_id.error());
  start(inv, turn_stop_body(std::move(*turn_id)));
}

void recover_at_start_step(const fs::path& data_folder) { process::recover_at_start(data_folder); }

// The handle is there for the signature alone; the kill needs nothing from it.
void kill_all_at_exit_step(const desktop::AppHandle&) { process::kill_all_at_exit(); }

}  // namespace app_lib::core::byo_claude::commands
