#pragma once
// The scoped-token listener of a coding-agent launch: a Unix-domain socket
// "brellix.sock" in a private folder, where the launch's relay key goes only
// to the brellix executable that the supervised agent runs, as the same user
// and in the application's own login session.
//
//   auto endpoint = co_await prepare_brellix_endpoint();            // ".../qvr-XXXXXXXX/brellix.sock"
//   auto runtime = build_unix_brellix_listener_runtime(request, store_state, port);
//   auto handle = std::move(*runtime).start(request);               // serves until stopped
//   handle->stop_once();                                            // or drop it
//
// Ownership: a runtime holds a share of the launch's relay-key lease; the
// serve loop and the owner watch hold their own shares, and the handle's stop
// action revokes the lease. The serve loop serves one connection at a time on
// the application's runtime. The listener table of the web interface has one
// mutex, held only to insert or remove an entry; handles are stopped after it
// is released.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "platform/desktop/invoke.h"
#include "src/core/auth/brellix_broker.h"
#include "src/core/auth/brellix_helper_parent.h"
#include "src/core/auth/brellix_transport.h"
#include "src/core/logging/sentry_init_reports.h"
#include "src/core/server/relay_auth.h"
#include "src/secret_store.h"

namespace app_lib::core::auth::brellix_listener {

inline constexpr std::string_view kLogTarget = "app_lib::core::auth::brellix_listener";
inline constexpr std::string_view kSocketFileName = "brellix.sock";
inline constexpr std::size_t kMaxSocketPathBytes = 100;

// --- Failures ----------------------------------------------------------------------

enum class ListenerErrorCode : std::uint8_t {
  invalid_rarur_home,
  invalid_rarur_process,
  invalid_endpoint,
  invalid_helper_command,
  invalid_provider_destination,
  invalid_runtime_dir,
  invalid_timing,
  invalid_listener_id,
  listener_runtime_unavailable,
  no_session,
  session_changed,
  invalid_launch,
  listener_state_unavailable,
};

// Why a runtime folder was refused.
struct RuntimeDirDiagnostic {
  std::string_view stage;   // static text
  std::string_view reason;  // static text
  std::optional<std::uint32_t> mode;
  std::optional<bool> owner_matches;
  std::optional<std::int32_t> os_error;

  nlohmann::json to_json() const;
  // "RuntimeDirDiagnostic { stage: \"lineage\", ... }"
  std::string debug() const;
};
// "None", or "Some(<debug form>)".
std::string debug_optional(const std::optional<RuntimeDirDiagnostic>& diagnostic);

struct BrellixListenerCommandError {
  ListenerErrorCode code;
  std::optional<RuntimeDirDiagnostic> diagnostic;  // runtime-folder failures only

  std::string_view safe_code() const;
  static BrellixListenerCommandError plain(ListenerErrorCode code) { return {code, std::nullopt}; }
  static BrellixListenerCommandError runtime_dir(RuntimeDirDiagnostic diagnostic) {
    return {ListenerErrorCode::invalid_runtime_dir, diagnostic};
  }
};
std::string_view safe_code(ListenerErrorCode code);

template <typename T>
using Expected = std::expected<T, BrellixListenerCommandError>;

// --- Runtime folder ----------------------------------------------------------------

struct TrustedSession {
  std::string user_key;     // "uid-<euid>"
  std::string session_key;  // "sid-<getsid(0)>"
};
Expected<TrustedSession> current_unix_trusted_session();

Expected<void> verify_unix_endpoint_shape(std::string_view path);
Expected<void> verify_unix_runtime_dir_lineage(const std::string& path, std::uint32_t uid);
// May create the folder and its missing parents (0700). Gives the folder's path.
Expected<std::string> verify_unix_runtime_dir(const std::string& folder, std::string_view expected_user_key);
// The set_mode_failed failure of the stage.
BrellixListenerCommandError runtime_dir_failure(std::string_view stage, std::uint32_t mode, std::uint32_t owner_uid,
                                                std::int32_t os_error);

struct Rejection {
  std::string candidate;
  RuntimeDirDiagnostic diagnostic;
};
// Logs and reports one runtime-folder failure; nothing without a diagnostic.
void capture_runtime_dir_failure(const BrellixListenerCommandError& failure, std::string_view event,
                                 std::string_view candidate, bool as_warning);
void capture_runtime_dir_preparation_result(const BrellixListenerCommandError& failure, std::string_view event,
                                            std::string_view candidate, bool as_warning,
                                            const std::vector<Rejection>& rejections);

struct Candidate {
  std::string label;
  std::string parent;
};
// os_temp (TMPDIR, else XDG_RUNTIME_DIR, else the system temp folder),
// private_tmp, short_tmp, and user_cache when a home folder is known.
std::vector<Candidate> runtime_dir_candidates();
// The blocking preparation over the given candidates: the socket path, or
// the error text ("invalid_runtime_dir", "invalid_rarur_process").
std::expected<std::string, std::string> prepare_endpoint_in(const std::vector<Candidate>& candidates);
boost::asio::awaitable<std::expected<std::string, std::string>> prepare_brellix_endpoint();

// --- Start request ------------------------------------------------------------------

struct ScopedTokenCommandIpc {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> refresh_interval_ms;

  // The argument error text when the value is not an object with `command`.
  static std::expected<ScopedTokenCommandIpc, std::string> from_json(const nlohmann::json& value);
};

struct BrellixListenerStartRequest {
  ScopedTokenCommandIpc scoped_token_command;
  std::string rarur_home;
  std::uint32_t rarur_pid = 0;
  std::optional<std::string> launch;
};

using logging::sentry_init::RarurRouteDestinationClass;
RarurRouteDestinationClass classify_config_destination(std::string_view text, std::uint16_t port);

// The coding agent's config.toml is a few lines; a larger one, or one that is
// not a regular file (a FIFO, a device), is read as unreadable.
inline constexpr std::size_t kMaxConfigBytes = 1u << 20;
// The class of the config.toml at `file`; a file that cannot be read as
// UTF-8 text is missing_config.
RarurRouteDestinationClass classify_config_file(const std::filesystem::path& file, std::uint16_t port);
Expected<void> validate_start_request(const BrellixListenerStartRequest& request, std::optional<std::uint16_t> port);

// --- Runtime and handle -------------------------------------------------------------

// Stops its listener once: on stop_once or when dropped.
class ListenerHandle {
 public:
  ListenerHandle() = default;
  explicit ListenerHandle(std::function<void()> stop) : stop_(std::move(stop)) {}
  ListenerHandle(ListenerHandle&& o) noexcept : stop_(std::move(o.stop_)) { o.stop_ = nullptr; }
  ListenerHandle& operator=(ListenerHandle&& o) noexcept;
  ListenerHandle(const ListenerHandle&) = delete;
  ListenerHandle& operator=(const ListenerHandle&) = delete;
  ~ListenerHandle() { stop_once(); }

  void stop_once();

 private:
  std::function<void()> stop_;
};

// The peer's credentials as the socket reports them.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

struct ListenerCredential {
  brellix_broker::CredentialFn credential;
  std::shared_ptr<server::relay_auth::RelayKeyLease> lease;
  server::relay_auth::ProcessProbe probe;
  server::relay_auth::OwnerProcess owner;
};

class UnixBrellixListenerRuntime {
 public:
  std::string runtime_dir;
  TrustedSession trusted;
  brellix_helper_parent::SupervisedIdentity supervised;
  brellix_helper_parent::ObserveFn observe;
  ListenerCredential credential;

  // Binds the socket and starts serving; returns at once.
  Expected<ListenerHandle> start(const BrellixListenerStartRequest& request) &&;
};

Expected<UnixBrellixListenerRuntime> build_unix_brellix_listener_runtime(
    const BrellixListenerStartRequest& request, const secret_store::SecretStoreState& store_state,
    std::optional<std::uint16_t> port);

// {"error", "listenerId": null, "ok": false}, logged and reported.
nlohmann::json listener_start_error_result(const BrellixListenerCommandError& error);

// Deletes the path only when it is a socket.
void remove_owned_unix_socket_path_if_socket(const std::string& path);

// Everything one connection needs; the serve loop builds it once.
struct ConnectionPolicy {
  TrustedSession trusted;
  brellix_helper_parent::SupervisedIdentity supervised;
  brellix_helper_parent::ObserveFn observe;
  brellix_broker::BrellixBrokerPolicy broker;
  brellix_broker::CredentialFn credential;
  // The socket's peer; SO_PEERCRED when not set (tests replace it).
  std::function<std::optional<PeerCredentials>(int fd)> peer_credentials;
};
using Stream = boost::asio::local::stream_protocol::socket;
// Serves one accepted connection to its end; the refusal, when there was one.
boost::asio::awaitable<std::optional<brellix_transport::BrellixTransportError>> handle_unix_accepted_helper_stream(
    Stream stream, std::shared_ptr<const ConnectionPolicy> policy);
// Logs and reports a refused connection.
void report_rejected_connection(const brellix_transport::BrellixTransportError& error);

// --- Commands -----------------------------------------------------------------------

struct BrellixListenerState {
  std::mutex mu;
  std::map<std::string, ListenerHandle> listeners;  // guarded by mu
};

// "rarur-listener-<uuid v4>".
std::string new_listener_id();
bool valid_listener_id(std::string_view id);

nlohmann::json start_listener(BrellixListenerState& state, const BrellixListenerStartRequest& request,
                              const secret_store::SecretStoreState& store_state, std::optional<std::uint16_t> port);
nlohmann::json stop_listener(BrellixListenerState& state, std::string_view id);

void prepare_brellix_endpoint_command(platform::desktop::Invoke inv);
void start_brellix_listener_command(platform::desktop::Invoke inv);
void stop_brellix_listener_command(platform::desktop::Invoke inv);

}  // namespace app_lib::core::auth::brellix_listener
