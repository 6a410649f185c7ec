// Building, starting and serving one scoped-token listener.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/async/time.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_listener {

namespace {

namespace asio = boost::asio;
namespace relay_auth = server::relay_auth;
namespace sentry_init = logging::sentry_init;
using brellix_transport::BrellixTransportError;
using brellix_transport::BrellixTransportErrorCode;
using Code = BrellixTransportErrorCode;
using Protocol = asio::local::stream_protocol;
using nlohmann::json;

// The limit covers the whole request frame and not a single byte, so a peer that drips bytes is
// cut off as surely as a silent one. The accept loop serves connections one after another, so this
// also bounds how long a peer that sends no full request holds up the next.
inline constexpr auto kRequestDeadline = std::chrono::seconds(2);

BrellixListenerCommandError plain_runtime_error(ListenerErrorCode code) {
  return BrellixListenerCommandError::plain(code);
}
BrellixTransportError refusal(Code code) { return BrellixTransportError{code, std::nullopt}; }

// Puts one separator between folder and name: "/a/b" and "/a/b/" give the same path. `start`
// compares the result as text with the request's argument, so a doubled slash here would refuse a
// matching request.
std::string socket_path_in(const std::string& folder) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(kSocketFileName);
  return folder + "/" + std::string(kSocketFileName);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new refusal. The return after it covers a value outside the enumerators.
ListenerErrorCode code_of(relay_auth::IssueRefusal r) {
  switch (r) {
    case relay_auth::IssueRefusal::no_session: return ListenerErrorCode::no_session;
    case relay_auth::IssueRefusal::session_changed: return ListenerErrorCode::session_changed;
    case relay_auth::IssueRefusal::invalid_launch: return ListenerErrorCode::invalid_launch;
    case relay_auth::IssueRefusal::no_process: return ListenerErrorCode::invalid_rarur_process;
  }
  return ListenerErrorCode::invalid_rarur_process;
}

// SO_PEERCRED gives the pid and uid the kernel recorded when the connection was made, not anything
// the peer says about itself. A failed call gives nullopt, which `serve_checked` turns into
// InvalidPeer.
std::optional<PeerCredentials> so_peercred(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid};
}

// The kernel names the running helper with every link resolved
// (/proc/<pid>/exe), so the configured path is compared with the links of its
// folders resolved: a build or install folder reached through a link passes.
// The file's own name stays as configured: a helper that is itself a link
// names another file, and is refused as before.
bool same_path(const std::string& observed, const std::string& configured) {
  namespace fs = std::filesystem;
  // With /opt/q a link to /srv/q, a configured /opt/q/brellix becomes /srv/q/brellix.
  // weakly_canonical accepts folders that do not exist and resolves the part that does; if it
  // still fails, the normalised configured path is compared as it stands.
  const fs::path wanted = fs::path(configured).lexically_normal();
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(wanted.parent_path(), ec);
  const fs::path resolved = ec ? wanted : folder / wanted.filename();
  return fs::path(observed).lexically_normal() == resolved;
}

// One byte at a time, so nothing past the line feed is consumed.
asio::awaitable<std::expected<std::string, Code>> read_unix_helper_request_frame(Stream& stream) {
  std::string line;
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    auto n = co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    // A peer that closes its writing side before the line feed is refused, even when the bytes so
    // far form a whole JSON object.
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(Code::InvalidRequest);
    if (ec == asio::error::interrupted || ec == asio::error::try_again) continue;
    if (ec) co_return std::unexpected(Code::TransportIo);
    if (byte == '\n') break;
    // Tested before the append and after the line feed check, so a line of exactly
    // kMaxRequestBytes passes, its line feed is not counted, and one more byte is refused.
    if (line.size() >= brellix_transport::kMaxRequestBytes) co_return std::unexpected(Code::InvalidRequest);
    line.push_back(byte);
  }
  char extra = 0;
  // Looks for bytes queued behind the line feed without waiting for them. A result of 0 means the
  // peer has closed its writing side, and EAGAIN means nothing is queued; both are accepted, since
  // a client may keep its side open while it waits for the reply.
  ssize_t more = ::recv(stream.native_handle(), &extra, 1, MSG_DONTWAIT);
  if (more > 0) co_return std::unexpected(Code::InvalidRequest);
  if (more < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(Code::TransportIo);
  if (!utf8::valid(line)) co_return std::unexpected(Code::InvalidRequest);
  co_return line;
}

// Judges the peer first, then reads the request, and fetches the key last, so a wrong process is
// refused before its bytes are looked at. nullopt means the key was sent; a value is the refusal.
// Nothing is written to the stream before the reply.
asio::awaitable<std::optional<BrellixTransportError>> serve_checked(Stream& stream, const ConnectionPolicy& p) {
  // A policy can supply its own credential source; without one the kernel is asked.
  auto creds = p.peer_credentials ? p.peer_credentials(stream.native_handle()) : so_peercred(stream.native_handle());
  if (!creds) co_return refusal(Code::InvalidPeer);
  if (creds->pid < 0) co_return refusal(Code::InvalidPeer);
  // The kernel reports pid 0 when the peer's process is not visible in this pid namespace, so it
  // cannot be tied to a process tree. With negative and zero values gone, the cast to unsigned
  // below keeps the value.
  if (creds->pid == 0) co_return refusal(Code::InvalidRarurProcessBinding);
  const auto peer_pid = static_cast<std::uint32_t>(creds->pid);
  auto seen = p.observe(peer_pid);
  if (!seen) co_return seen.error();
  if (seen->pid != peer_pid) co_return refusal(Code::InvalidPeer);
  if (!seen->ancestor) co_return refusal(Code::InvalidRarurProcessBinding);
  // The uid is put into the same key form as the trusted session's user, for example 1000 as
  // "uid-1000", so the two compare as text. Both keys must be well-formed components before any
  // comparison counts.
  const std::string user_key = brellix_transport::unix_user_id_key(creds->uid);
  if (!brellix_transport::is_identity_component(user_key) ||
      !brellix_transport::is_identity_component(seen->session_key)) {
    co_return refusal(Code::InvalidPeer);
  }
  if (user_key != p.trusted.user_key) co_return refusal(Code::InvalidPeer).with_diagnostic("user_mismatch");
  if (seen->session_key != p.trusted.session_key) {
    co_return refusal(Code::InvalidPeer).with_diagnostic("session_mismatch");
  }
  if (!same_path(seen->executable, p.broker.helper_path)) {
    co_return refusal(Code::InvalidBrokerCaller).with_diagnostic("helper_path_mismatch");
  }
  // A pid alone does not identify the supervised process, because the system reuses pids. The
  // start identity tells a later process with the same number apart, and the session has to agree
  // with both the supervised record and the trusted session.
  const auto& a = *seen->ancestor;
  if (a.pid != p.supervised.pid) {
    co_return refusal(Code::InvalidRarurProcessBinding)
        .with_diagnostic(fmt::format("ancestor_pid_mismatch observed={} supervised={}", a.pid, p.supervised.pid));
  }
  if (a.start_identity != p.supervised.start_identity) {
    co_return refusal(Code::InvalidRarurProcessBinding).with_diagnostic("ancestor_start_time_mismatch");
  }
  if (a.session_key != p.supervised.session_key || a.session_key != p.trusted.session_key) {
    co_return refusal(Code::InvalidRarurProcessBinding).with_diagnostic("ancestor_session_mismatch");
  }

  // Two results are nested here: the outer one is empty when the deadline passes, the inner one
  // carries the frame or the reader's own error. A timeout gets the same code as a malformed
  // request.
  auto read = co_await platform::async::with_timeout(kRequestDeadline, read_unix_helper_request_frame(stream));
  if (!read) co_return refusal(Code::InvalidRequest);
  if (!*read) co_return refusal(read->error());
  auto method = brellix_transport::parse_helper_request_json(**read);
  if (!method || *method != "mint") co_return refusal(Code::InvalidRequest);

  if (!brellix_broker::validate_helper_path(seen->executable) || !same_path(seen->executable, p.broker.helper_path)) {
    co_return refusal(Code::InvalidBrokerCaller);
  }
  // The key is asked for after every check on peer and request has passed. An error is reported
  // with its cause, while an empty outcome is refused without that report; the peer sees no
  // difference.
  auto credential = p.credential();
  if (!credential) {
    brellix_broker::report_credential_failure(credential.error());
    co_return refusal(Code::InvalidBrokerCaller);
  }
  if (!*credential) co_return refusal(Code::InvalidBrokerCaller);
  // The view borrows from the object inside `credential`, which has to stay alive until the text
  // is copied into `reply`.
  const std::string_view token = (**credential)->view();
  if (!brellix_broker::validate_token(token)) co_return refusal(Code::InvalidBrokerCaller);

  std::string reply(token);
  reply.push_back('\n');
  boost::system::error_code ec;
  auto written = co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  // The reply held the key; it does not outlive the write.
  sodium_memzero(reply.data(), reply.size());
  // Tested after the wipe, so that the wipe also runs when the write fails.
  if (ec || written == 0) co_return refusal(Code::TransportIo);
  // Ends the sending side so a client that reads to end of file finishes. If this step fails the
  // connection counts as TransportIo although the reply was already written.
  stream.shutdown(Protocol::socket::shutdown_send, ec);
  if (ec) co_return refusal(Code::TransportIo);
  co_return std::nullopt;
}

// Acceptor and policy are held by shared pointers taken by value, so they outlive each suspension
// of this coroutine no matter what the starter does with its own copies.
asio::awaitable<void> run_unix_listener_loop(std::shared_ptr<Protocol::acceptor> acceptor, std::string socket_path,
                                             std::shared_ptr<const ConnectionPolicy> policy) {
  try {
    for (;;) {
      boost::system::error_code ec;
      Stream stream(acceptor->get_executor());
      co_await acceptor->async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
      // These two mean there is no connection yet. An aborted accept is the normal end when the
      // acceptor is cancelled or closed, so it leaves quietly; any other error is reported and
      // ends the listener for good.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::operation_aborted) break;
      if (ec) {
        log::warn(kLogTarget, "[brellix-listener] unix accept failed; listener exiting: {}", ec.message());
        sentry_init::capture_handled_error("brellix", "unix_accept_failed", ec.message());
        break;
      }
      // Awaited in place, so the next accept waits for this connection to finish. A refusal has
      // already been reported by the callee and does not end the loop.
      auto outcome = co_await handle_unix_accepted_helper_stream(std::move(stream), policy);
      (void)outcome;
    }
  } catch (const boost::system::system_error&) {
    // Cancellation of the serve task arrives here; the exit steps below still run.
  }
  // Reached from every break and from the catch. The handle's stop also removes the path;
  // whichever comes second returns at its lstat if the path is gone.
  boost::system::error_code ignored;
  acceptor->close(ignored);
  remove_owned_unix_socket_path_if_socket(socket_path);
}

}  // namespace

// The listener this handle already holds is stopped before the new one is taken over, so an
// assignment cannot leave one running without an owner. Without the self check, assigning a handle
// to itself would stop it. The source is cleared by hand because a moved-from std::function has an
// unspecified state.
ListenerHandle& ListenerHandle::operator=(ListenerHandle&& o) noexcept {
  if (this != &o) {
    stop_once();
    stop_ = std::move(o.stop_);
    o.stop_ = nullptr;
  }
  return *this;
}

// The callback is taken out of the member before it runs, so a second call, or a call made from
// inside the callback, finds nothing to do.
void ListenerHandle::stop_once() {
  auto stop = std::move(stop_);
  stop_ = nullptr;
  if (stop) stop();
}

// lstat looks at the path itself, so a link to a socket is left in place, as is a regular file or
// folder. A missing path is no error.
void remove_owned_unix_socket_path_if_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

// The log line gets the code name alone; the diagnostic goes into the captured warning.
void report_rejected_connection(const BrellixTransportError& error) {
  const auto name = brellix_transport::code_name(error.code);
  log::warn(kLogTarget, "[brellix-listener] helper connection rejected: {}", name);
  std::string detail(name);
  if (error.diagnostic) detail += ": " + *error.diagnostic;
  // Shortens both spellings in the captured text: "token_x" becomes "tkn_x". The 5 is the length
  // of the word replaced, and the search resumes 3 characters on, just past the replacement.
  for (auto [from, to] : {std::pair{"token", "tkn"}, std::pair{"Token", "Tkn"}}) {
    for (auto at = detail.find(from); at != std::string::npos; at = detail.find(from, at + 3)) {
      detail.replace(at, 5, to);
    }
  }
  sentry_init::capture_handled_warning("brellix", "helper_connection_rejected", detail);
}

// The stream is taken by value and closed before the report, so the peer does not wait for
// logging.
asio::awaitable<std::optional<BrellixTransportError>> handle_unix_accepted_helper_stream(
    Stream stream, std::shared_ptr<const ConnectionPolicy> policy) {
  auto outcome = co_await serve_checked(stream, *policy);
  // A refused peer gets no byte: the socket closes, with any unread request
  // still queued, which the peer sees as a reset.
  boost::system::error_code ignored;
  stream.close(ignored);
  if (outcome) report_rejected_connection(*outcome);
  co_return outcome;
}

// The caller gets the safe code alone. A diagnostic, when there is one, goes to the capture and is
// not put into the JSON.
json listener_start_error_result(const BrellixListenerCommandError& error) {
  log::warn(kLogTarget, "[brellix-listener] startup rejected: {}", error.safe_code());
  if (error.diagnostic) {
    capture_runtime_dir_failure(error, "listener_start_rejected", "listener", /*as_warning=*/false);
  } else {
    sentry_init::capture_handled_error("brellix", "listener_start_rejected", error.safe_code());
  }
  return json{{"error", error.safe_code()}, {"listenerId", nullptr}, {"ok", false}};
}

// Gathers what `start` needs but opens no socket. The request, session, process and folder are
// checked before the key is issued, so those refusals leave no key to revoke.
Expected<UnixBrellixListenerRuntime> build_unix_brellix_listener_runtime(
    const BrellixListenerStartRequest& request, const secret_store::SecretStoreState& store_state,
    std::optional<std::uint16_t> port) {
  if (auto valid = validate_start_request(request, port); !valid) return std::unexpected(valid.error());
  auto store = store_state.store();
  if (!store || !store->relay_auth())
    return std::unexpected(plain_runtime_error(ListenerErrorCode::listener_runtime_unavailable));
  auto auth = store->relay_auth();
  auto trusted = current_unix_trusted_session();
  if (!trusted) return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));
  auto agent = brellix_helper_parent::resolve_unix_process_facts(request.rarur_pid);
  if (!agent) return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));
  if (agent->session_key != trusted->session_key)
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));

  // `validate_start_request` has refused a request without exactly one argument, which is what
  // makes `front` valid here.
  const std::string& socket_arg = request.scoped_token_command.args.front();
  // "/tmp/qvr-abc/brellix.sock" gives "/tmp/qvr-abc". An argument with no slash, or with its last
  // slash in front, gives an empty folder and is refused.
  auto slash = socket_arg.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : socket_arg.substr(0, slash);
  if (folder.empty()) return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_endpoint));
  auto verified = verify_unix_runtime_dir(folder, trusted->user_key);
  if (!verified) return std::unexpected(verified.error());

  std::optional<std::string_view> ticket;
  if (request.launch) ticket = *request.launch;
  auto issued = auth->issue_for_launch_token(ticket);
  if (!issued) {
    log::warn(kLogTarget, "[brellix-listener] no relay key: {}", relay_auth::as_str(issued.error()));
    return std::unexpected(plain_runtime_error(code_of(issued.error())));
  }
  auto probe = relay_auth::os_process_probe();
  // A key exists from this point on, so a failure has to revoke it before returning.
  auto owner = relay_auth::OwnerProcess::bindable(request.rarur_pid, probe, "bind");
  if (!owner) {
    issued->revoke_because(owner.error());
    log::warn(kLogTarget, "[brellix-listener] no relay key: {}", "no_process");
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));
  }
  // The key is bound to its process before it is moved into the shared lease; `issued` must not be
  // used after that move.
  issued->bind_to(request.rarur_pid);
  auto lease = std::make_shared<relay_auth::RelayKeyLease>(std::move(*issued));

  UnixBrellixListenerRuntime runtime;
  runtime.runtime_dir = *verified;
  runtime.trusted = *trusted;
  runtime.supervised =
      brellix_helper_parent::SupervisedIdentity{request.rarur_pid, agent->start_identity, agent->session_key};
  runtime.observe = brellix_helper_parent::observer_for(runtime.supervised);
  runtime.credential = ListenerCredential{brellix_broker::serve_relay_key(lease), lease, probe, *owner};
  return runtime;
}

// The && makes the caller give the runtime up, as in std::move(runtime).start(request). On success
// the socket is bound, an owner watch and the serving task are running, and the returned handle is
// what stops them.
Expected<ListenerHandle> UnixBrellixListenerRuntime::start(const BrellixListenerStartRequest& request) && {
  auto broker = brellix_broker::BrellixBrokerPolicy::create(request.scoped_token_command.command);
  if (!broker) return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_helper_command));
  const std::string socket_path = socket_path_in(runtime_dir);
  if (!brellix_transport::is_clean_absolute_path(socket_path)) {
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_endpoint));
  }
  const auto& args = request.scoped_token_command.args;
  if (!args.empty() && args.front() != socket_path)
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_endpoint));
  struct stat st {};
  // Anything already at the path refuses the start, a dangling link included, because lstat does
  // not follow it. Errors other than ENOENT also refuse, as they leave unknown what is there.
  if (::lstat(socket_path.c_str(), &st) == 0 || errno != ENOENT) {
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_endpoint));
  }

  auto rt = async_runtime();
  auto acceptor = std::make_shared<Protocol::acceptor>(rt.executor());
  boost::system::error_code ec;
  acceptor->open(Protocol(), ec);
  if (!ec) acceptor->bind(Protocol::endpoint(socket_path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_endpoint));
  }
  if (!brellix_transport::is_identity_component(supervised.start_identity) ||
      !brellix_transport::is_identity_component(supervised.session_key)) {
    acceptor->close(ec);
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));
  }

  auto lease = credential.lease;
  // Time has passed since the runtime was built, so the owner is probed again. Not found means it
  // exited, and a different start value means its pid now belongs to another process. Any other
  // answer leaves `gone` empty and serving goes ahead.
  const auto answer = (*credential.probe)(credential.owner.pid);
  std::optional<relay_auth::RevokeReason> gone;
  if (std::holds_alternative<relay_auth::ProbeNotFound>(answer)) gone = relay_auth::RevokeReason::owner_not_found;
  if (auto* found = std::get_if<relay_auth::ProbeFound>(&answer); found && found->start != credential.owner.start) {
    gone = relay_auth::RevokeReason::owner_pid_reused;
  }
  if (gone) {
    lease->revoke_because(*gone);
    log::warn(kLogTarget, "[brellix-listener] not serving: {}", "no_process");
    acceptor->close(ec);
    remove_owned_unix_socket_path_if_socket(socket_path);
    return std::unexpected(plain_runtime_error(ListenerErrorCode::invalid_rarur_process));
  }
  rt.spawn(
      relay_auth::revoke_on_owner_exit(relay_auth::kOwnerWatchInterval, lease, credential.probe, credential.owner));

  // Filled while still mutable, then handed over as a pointer to const, so the connections share
  // it unchanged. `peer_credentials` is not set here, which selects the kernel's answer.
  auto policy = std::make_shared<ConnectionPolicy>();
  policy->trusted = trusted;
  policy->supervised = supervised;
  policy->observe = observe;
  policy->broker = *broker;
  policy->credential = credential.credential;
  auto serving = rt.spawn(run_unix_listener_loop(acceptor, socket_path, std::move(policy)));
  auto abort = serving.abort_handle();
  // The key is revoked first, so it is withdrawn before the task is told to stop. The path is
  // removed here as well, without waiting for the aborted task to reach its own exit steps.
  return ListenerHandle([lease, abort, socket_path] {
    lease->revoke();
    abort.abort();
    remove_owned_unix_socket_path_if_socket(socket_path);
  });
}

}  // namespace app_lib::core::auth::brellix_listener
