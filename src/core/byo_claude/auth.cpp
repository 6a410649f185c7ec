/*
 * Runs the CLI's auth status, login and logout commands for one account folder and turns what they
 * print into typed results. Each public command first resolves the folder and then the CLI. A
 * sign-in puts a numbered attempt into the login slot, starts the child, hands the child's
 * standard input to the slot, relays the address it prints, waits for it to exit and then asks for
 * the status. The code and cancel calls come in separately and reach the running sign-in only
 * through that slot, under its mutex.
 */
#include "src/core/byo_claude/auth.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/url/parse.hpp>

#include "platform/async/channel.h"
#include "platform/async/join_set.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/byo_claude/detect.h"
#include "src/core/byo_claude/process.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::byo_claude::auth {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Bounds the sign-out command as well as the status command.
constexpr auto kStatusLimit = std::chrono::seconds(30);
// Ten minutes, because the child waits while the user signs in and pastes a code.
constexpr auto kLoginLimit = std::chrono::seconds(600);
constexpr auto kCodeWriteLimit = std::chrono::seconds(5);

using CancelSender = pa::OneshotSender<std::monostate>;

// `cancel` is empty once byo_claude_auth_cancel has used it, which login_body reads as cancelled
// at its end. `stdin_fd` is null until the child has started, so a code that comes earlier is
// answered with login_not_running. `number` tells this attempt from a newer one in the same slot.
struct LoginAttempt {
  std::optional<CancelSender> cancel;
  std::shared_ptr<platform::facts::UniqueFd> stdin_fd;
  std::uint64_t number = 0;
};

// The one current sign-in; its mutex guards `attempt`.
struct LoginSlot {
  pa::Mutex mu;
  std::optional<LoginAttempt> attempt;
};

// Never destroyed: a sign-in may still finish while the process exits.
LoginSlot& login_slot() {
  static auto* slot = platform::lifetime::keep_until_exit<LoginSlot>();
  return *slot;
}

// Starts at 1, so a running sign-in does not share the 0 that a fresh LoginAttempt holds.
std::atomic<std::uint64_t> g_next_attempt{1};

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits at commas, trims each piece and drops empty ones: "a.com, ,b.com," gives a.com and b.com.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    // For the last piece comma is npos, and substr then takes the whole rest.
    auto piece = utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Refuses the control characters below 0x20, the range from DEL to 0x9F, and white space. A line
// feed is among them, so an accepted code stays one line when it is written to the child.
bool is_code_char_refused(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || utf8::is_white_space(c); }

// Both fields are paths and are filled by position, so swapping them would still compile.
// auth_status_at takes its parameters in the opposite order.
struct Resolved {
  fs::path folder;
  fs::path cli;
};

// The account is checked first, so a bad name is answered without searching for the CLI. The
// parameters are references that must outlive the coroutine; the callers here await it at once.
boost::asio::awaitable<Outcome<Resolved>> folder_then_cli(const fs::path& data_folder, const std::string& account) {
  auto folder = config_dir(data_folder, account);
  if (!folder) co_return std::unexpected(folder.error());
  auto cli = co_await detect::supported_claude();
  if (!cli) co_return std::unexpected(cli.error());
  co_return Resolved{*folder, *cli};
}

// Status, sign-in and sign-out all build their command here, so the three run with the same
// environment for an account folder.
Command cli_command(const Resolved& r, std::vector<std::string> args) {
  Command cmd = base_command(r.cli, child_env(own_environment(), r.folder), r.folder);
  cmd.args = std::move(args);
  return cmd;
}

// Clears the slot when it still holds this attempt.
boost::asio::awaitable<void> clear_attempt(std::uint64_t number) {
  auto guard = co_await login_slot().mu.lock();
  auto& slot = login_slot();
  // A newer sign-in may hold the slot by now. Without the number check this would drop its cancel
  // sender and its child's standard input.
  if (slot.attempt && slot.attempt->number == number) slot.attempt.reset();
}

// Sends at most one event, for the first line with an accepted address. Later lines are still read
// but ignored. The handler refers to locals of this coroutine, which stay alive because the loop
// is awaited before returning.
boost::asio::awaitable<int> relay_stdout(platform::facts::UniqueFd fd, std::vector<std::string> domains,
                                         std::function<void(const json&)> on_event) {
  process::Reader reader(std::move(fd));
  bool relayed = false;
  std::function<void(const std::string&)> handler = [&](const std::string& line) {
    if (relayed) return;
    auto address = signin_address(line, domains);
    if (!address) return;
    relayed = true;
    json event = json::object();
    event["kind"] = "url";
    event["url"] = *address;
    on_event(event);
  };
  auto op = process::for_each_line(reader, process::kOutputCap, std::move(handler));
  co_await std::move(op);
  co_return 0;
}

// The flag is shared with login_body, which may stop waiting for this reader before it has
// finished, so neither side can own it alone.
boost::asio::awaitable<int> watch_stderr(platform::facts::UniqueFd fd, std::shared_ptr<std::atomic<bool>> flag) {
  process::Reader reader(std::move(fd));
  std::function<void(const std::string&)> handler = [flag](const std::string& line) {
    if (is_git_bash_missing(line)) flag->store(true);
  };
  auto op = process::for_each_line(reader, process::kOutputCap, std::move(handler));
  co_await std::move(op);
  co_return 0;
}

// Reads both pipes at the same time. Read one after the other, a child that filled the second pipe
// could block on its write and never close the first.
boost::asio::awaitable<int> run_login(platform::facts::UniqueFd out, platform::facts::UniqueFd err,
                                      std::vector<std::string> domains, std::function<void(const json&)> on_event,
                                      std::shared_ptr<std::atomic<bool>> git_bash) {
  auto h = *pa::Handle::try_current();
  pa::JoinSet<int> both;
  both.spawn(h, relay_stdout(std::move(out), std::move(domains), std::move(on_event)));
  both.spawn(h, watch_stderr(std::move(err), std::move(git_bash)));
  for (;;) {
    auto done = co_await both.join_next();
    if (!done) break;
  }
  co_return 0;
}

ordered_json cancelled() { return ordered_json{{"status", "cancelled"}}; }

// The sign-in from step 3 on; the caller clears the slot afterwards.
boost::asio::awaitable<Outcome<ordered_json>> login_body(fs::path data_folder, std::string account,
                                                         AuthSettings settings,
                                                         std::function<void(const json&)> on_event,
                                                         std::uint64_t number,
                                                         pa::OneshotReceiver<std::monostate>& cancel) {
  auto resolved = co_await folder_then_cli(data_folder, account);
  if (!resolved) co_return std::unexpected(resolved.error());
  // A cancel may have arrived while the CLI was being looked for; noticing it here avoids starting
  // a child at all.
  if (cancel.try_recv()) co_return cancelled();

  Command cmd = cli_command(*resolved, std::vector<std::string>{"auth", "login", "--claudeai"});
  // byo_claude_auth_login_code writes the pasted code into this pipe.
  cmd.stdin_pipe = true;
  auto started = process::spawn_tracked(cmd);
  if (!started) co_return std::unexpected(started.error());
  auto& child = started->child;
  {
    auto guard = co_await login_slot().mu.lock();
    auto& slot = login_slot();
    // The child was started without the lock, so a newer sign-in may have replaced this attempt
    // meanwhile. This child is then in no slot and has to be killed and reaped here. An attempt
    // that was cancelled but not replaced passes this check; the race below picks up its message.
    if (!slot.attempt || slot.attempt->number != number) {
      process::kill_group(child.pid());
      auto reaped = co_await child.wait();
      (void)reaped;
      co_return cancelled();
    }
    // From here on a pasted code can reach the child.
    slot.attempt->stdin_fd = std::make_shared<platform::facts::UniqueFd>(child.take_stdin());
  }
  auto git_bash = std::make_shared<std::atomic<bool>>(false);
  // Reading starts before the wait below, because the address must reach the page while the child
  // is still waiting for the user.
  auto output = pa::Handle::try_current()->spawn(
      run_login(child.take_stdout(), child.take_stderr(), settings.signin_domains, std::move(on_event), git_bash));

  // Stays a success unless the wait below puts an error here; that error is what the caller gets.
  Outcome<std::monostate> exited = std::monostate{};
  // Index 0 means the cancel side ended first, and its value tells whether a message really came.
  // Index 1 means the child exited or the limit ran out.
  auto raced = co_await pa::race(cancel.recv(), pa::with_timeout(kLoginLimit, child.wait()));
  if (raced.index() == 0 && std::get<0>(raced)) {
    // The group is killed before the wait, which would otherwise last until the child ended by
    // itself. A cancelled sign-in is a normal result, not an error.
    process::kill_group(child.pid());
    auto reaped = co_await child.wait();
    (void)reaped;
    cancel.close();
    auto drained = co_await process::finish_task(std::move(output), std::chrono::seconds(2));
    (void)drained;
    co_return cancelled();
  }
  if (raced.index() == 0) {
    // The sender went without sending (the slot was cleared): wait for the child alone.
    auto waited = co_await pa::with_timeout(kLoginLimit, child.wait());
    // Putting the result under index 1 lets the code below treat both ways of waiting alike. This
    // second wait has a full limit of its own.
    raced.emplace<1>(std::move(waited));
  }
  // Three layers: an empty outer value is the time limit, an error inside it is a failed wait, and
  // the innermost value is the child's exit status.
  auto& waited = std::get<1>(raced);
  if (!waited) {
    exited = std::unexpected(ByoClaudeError::timeout);
  } else if (!*waited || !process::succeeded(**waited)) {
    exited = std::unexpected(ByoClaudeError::failed);
  }
  // Comes before the draining: after a timeout the child is still running and would hold its
  // output pipes open.
  if (!exited) process::kill_group(child.pid());
  auto drained = co_await process::finish_task(std::move(output), std::chrono::seconds(2));
  (void)drained;
  if (!exited) {
    cancel.close();
    // Read only after the output was drained, so that a message printed just before the exit has
    // had time to set the flag. It names the cause, so it goes before the general error, even
    // before a timeout.
    if (git_bash->load()) co_return std::unexpected(ByoClaudeError::git_bash_missing);
    co_return std::unexpected(exited.error());
  }

  // A successful exit alone does not count as connected; the CLI is asked for its status, and a
  // cancel can still win during that time.
  auto after = co_await pa::race(cancel.recv(), auth_status_at(resolved->cli, resolved->folder, settings));
  cancel.close();
  if (after.index() == 0 && std::get<0>(after)) co_return cancelled();
  Outcome<AuthStatus> status = std::unexpected(ByoClaudeError::failed);
  if (after.index() == 1) {
    status = std::move(std::get<1>(after));
  } else {
    // The cancel side ended without a message, so the status is asked for once more, this time
    // without a race.
    status = co_await auth_status_at(resolved->cli, resolved->folder, settings);
  }
  if (!status) co_return std::unexpected(status.error());

  // The outcome is decided under the lock, so a cancel or a newer sign-in falls either before the
  // decision or after it.
  auto guard = co_await login_slot().mu.lock();
  auto& slot = login_slot();
  // Catches what happened after the race: a newer sign-in changed the number, or a cancel took the
  // sender. This goes before the logged_in check, so such an attempt ends as cancelled and not as
  // failed.
  if (!slot.attempt || slot.attempt->number != number || !slot.attempt->cancel) co_return cancelled();
  if (!status->logged_in) co_return std::unexpected(ByoClaudeError::failed);
  co_return ordered_json{{"status", "connected"}, {"account", status->to_json()}};
}

}  // namespace

// A list without a single name, such as " , ", keeps the default domains. Names are put in lower
// case because signin_address compares them with a lower-case host.
AuthSettings AuthSettings::from_env() {
  AuthSettings s;
  auto domains =
      split_list(platform::facts::env_or("QUORREL_CLAUDE_SIGNIN_DOMAINS", "claude.ai,claude.com,anthropic.com"));
  for (auto& d : domains) d = lower_ascii(d);
  if (!domains.empty()) s.signin_domains = std::move(domains);
  s.consumer_method = platform::facts::env_or("QUORREL_CLAUDE_CONSUMER_AUTH_METHOD", "claude.ai");
  return s;
}

ordered_json AuthStatus::to_json() const {
  return ordered_json{{"loggedIn", logged_in}, {"plan", plan}, {"authMethod", auth_method}};
}

Outcome<AuthStatus> parse_auth_status(std::string_view stdout_text, std::string_view stderr_text,
                                      const AuthSettings& settings) {
  // Looked at first, so this message wins even when standard output holds a valid status.
  if (is_git_bash_missing(utf8::lossy(stderr_text))) return std::unexpected(ByoClaudeError::git_bash_missing);
  const std::string text = utf8::lossy(stdout_text);
  auto parsed = strict_json::parse(utf8::trim(text));
  if (!parsed || !parsed->is_object()) return std::unexpected(ByoClaudeError::failed);
  auto logged = parsed->find("loggedIn");
  // A string such as "yes" is a failure and is not read as true.
  if (logged == parsed->end() || !logged->is_boolean()) return std::unexpected(ByoClaudeError::failed);
  AuthStatus s;
  s.logged_in = logged->get<bool>();
  // When signed out, plan and method keep their defaults, whatever else the CLI printed.
  if (!s.logged_in) return s;
  if (auto sub = parsed->find("subscriptionType"); sub != parsed->end() && sub->is_string()) {
    const std::string plan = lower_ascii(sub->get<std::string>());
    // "Max" becomes max; a plan outside this list, such as "business", stays "unknown".
    for (std::string_view known : {"pro", "max", "ultra", "team", "enterprise", "free"}) {
      if (plan == known) s.plan = plan;
    }
  }
  if (auto method = parsed->find("authMethod"); method != parsed->end() && method->is_string()) {
    const std::string m = method->get<std::string>();
    // Compared exactly, unlike the plan: "Console" stays "other". An API key is reported under the
    // same name as the console.
    if (m == settings.consumer_method) {
      s.auth_method = m;
    } else if (m == "console" || m == "api_key") {
      s.auth_method = "console";
    }
  }
  return s;
}

std::optional<std::string> signin_address(std::string_view line, const std::vector<std::string>& domains) {
  // Only the first https address of a line is tried; a line whose first one is refused gives
  // nothing.
  auto at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at);
  auto end = rest.find_first_of(" \t\n\r\f\v");
  const std::string address(rest.substr(0, end));
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return std::nullopt;
  // The host is taken from the parsed address, so a listed name elsewhere in the text, for example
  // in the path, does not count.
  const std::string host = lower_ascii(parsed->host());
  for (const auto& d : domains) {
    // Accepts the domain itself or a name that ends in a dot and the domain. For the domain b.com,
    // a.b.com has a dot at index 7 - 5 - 1 = 1 and passes; aab.com has an a there and is refused.
    // The size check keeps the index in range and requires something before the dot.
    if (host == d || (host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return address;
    }
  }
  return std::nullopt;
}

Outcome<std::string> check_login_code(std::string_view code) {
  const std::string_view trimmed = utf8::trim(code);
  // Validity is settled before the characters are counted and stepped through below.
  if (trimmed.empty() || !utf8::valid(trimmed)) return std::unexpected(ByoClaudeError::login_code_rejected);
  // Counts characters, not bytes: 2048 two-byte letters pass with 4096 bytes.
  if (utf8::char_count(trimmed) > kMaxCodeChars) return std::unexpected(ByoClaudeError::login_code_rejected);
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    if (is_code_char_refused(utf8::next(trimmed, pos))) return std::unexpected(ByoClaudeError::login_code_rejected);
  }
  return std::string(trimmed);
}

// Takes a resolved CLI and folder, so login_body asks the same executable that has just run the
// sign-in.
boost::asio::awaitable<Outcome<AuthStatus>> auth_status_at(fs::path cli, fs::path folder, AuthSettings settings) {
  Command cmd = cli_command(Resolved{folder, cli}, std::vector<std::string>{"auth", "status", "--json"});
  auto op = detect::bounded_output(std::move(cmd), kStatusLimit);
  auto run = co_await std::move(op);
  if (!run) co_return std::unexpected(run.error());
  co_return parse_auth_status(run->stdout_bytes, run->stderr_bytes, settings);
}

boost::asio::awaitable<Outcome<AuthStatus>> byo_claude_auth_status(fs::path data_folder, std::string account,
                                                                   AuthSettings settings) {
  auto resolved = co_await folder_then_cli(data_folder, account);
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return co_await auth_status_at(resolved->cli, resolved->folder, std::move(settings));
}

boost::asio::awaitable<Outcome<std::monostate>> byo_claude_auth_logout(fs::path data_folder, std::string account) {
  auto resolved = co_await folder_then_cli(data_folder, account);
  if (!resolved) co_return std::unexpected(resolved.error());
  Command cmd = cli_command(*resolved, std::vector<std::string>{"auth", "logout"});
  auto op = detect::bounded_output(std::move(cmd), kStatusLimit);
  auto run = co_await std::move(op);
  if (!run) co_return std::unexpected(run.error());
  // Unlike the status command, sign-out is judged by its exit status alone; its output is not
  // read.
  if (!process::succeeded(run->status)) co_return std::unexpected(ByoClaudeError::failed);
  co_return std::monostate{};
}

boost::asio::awaitable<Outcome<ordered_json>> byo_claude_auth_login(fs::path data_folder, std::string account,
                                                                    AuthSettings settings,
                                                                    std::function<void(const json&)> on_event) {
  const std::uint64_t number = g_next_attempt.fetch_add(1);
  // No structured binding here: GCC 12 mislays them in coroutine frames.
  auto ends = pa::oneshot<std::monostate>();
  pa::OneshotReceiver<std::monostate> receiver = std::move(ends.second);
  {
    auto guard = co_await login_slot().mu.lock();
    auto& slot = login_slot();
    // Under one lock the old attempt leaves the slot, the new one enters and the old one is told
    // to stop, so a later code or cancel goes to the new sign-in. The new attempt has no child
    // yet, but it can already be cancelled.
    std::optional<LoginAttempt> previous = std::move(slot.attempt);
    LoginAttempt fresh;
    fresh.cancel.emplace(std::move(ends.first));
    fresh.number = number;
    slot.attempt = std::move(fresh);
    // The sender is missing when the previous attempt had already been cancelled.
    if (previous && previous->cancel) (void)previous->cancel->send(std::monostate{});
    // Dropping the previous attempt closes its standard input.
  }
  // `receiver` is passed by reference and lives in this frame until login_body has finished.
  auto result = co_await login_body(std::move(data_folder), std::move(account), std::move(settings),
                                    std::move(on_event), number, receiver);
  // Runs after a connected, a failed and a cancelled sign-in alike.
  co_await clear_attempt(number);
  co_return result;
}

boost::asio::awaitable<Outcome<std::monostate>> byo_claude_auth_login_code(std::string code) {
  // Checked before the slot, so a malformed code gets login_code_rejected even when no sign-in is
  // running.
  auto checked = check_login_code(code);
  if (!checked) co_return std::unexpected(checked.error());
  auto guard = co_await login_slot().mu.lock();
  auto& slot = login_slot();
  // Covers an empty slot, a child that has not started yet and a descriptor that is not valid.
  if (!slot.attempt || !slot.attempt->stdin_fd || !slot.attempt->stdin_fd->valid()) {
    co_return std::unexpected(ByoClaudeError::login_not_running);
  }
  // This copy keeps the descriptor open until the blocking job is done, whatever happens to the
  // slot.
  auto fd = slot.attempt->stdin_fd;
  // The write can block on a full pipe, so it runs away from the async worker threads. The added
  // line feed ends the line for the child. `guard` is held until the job has been joined.
  auto job = pa::Handle::try_current()->spawn_blocking(
      [fd, line = *checked + "\n"] { return process::write_within(fd->get(), line, kCodeWriteLimit); });
  auto written = co_await job.join();
  if (!written || !*written) co_return std::unexpected(ByoClaudeError::login_not_running);
  co_return std::monostate{};
}

boost::asio::awaitable<bool> byo_claude_auth_cancel() {
  auto guard = co_await login_slot().mu.lock();
  auto& slot = login_slot();
  if (!slot.attempt || !slot.attempt->cancel) co_return false;
  // Taking the sender out makes a second cancel answer false. The attempt itself stays in the slot
  // until its sign-in clears it, and the child is killed by login_body, so it may still run
  // briefly after this returns.
  CancelSender sender = std::move(*slot.attempt->cancel);
  slot.attempt->cancel.reset();
  auto sent = sender.send(std::monostate{});
  co_return sent.has_value();
}

}  // namespace app_lib::core::byo_claude::auth
