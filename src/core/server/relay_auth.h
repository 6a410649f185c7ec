#pragma once
// The relay's credential broker. A coding-agent process never sees the
// account token: it gets a relay key, a bearer text valid only at the loopback
// relay, only while the account session it was issued under is current, and
// only while the process it was handed to lives. The broker keeps the SHA-256
// of every live key, checks presented keys, revokes them, follows the account
// session through the secret store's session-write bracket and runs one shared
// mint of upstream tokens whose result is cached for every key of the session.
//
//   auto auth = RelayAuth::create();                       // the secret store owns it
//   auto launch = auth->begin_identified_launch();          // before spawning the agent
//   auto lease = auth->issue_for_launch_token(launch->ticket.encode());
//   lease->bind_to(pid);                                    // then watch the owner
//   // dropping the lease revokes the key ("owner_dropped")
//
// Ownership and locks. `RelayAuth` is shared by reference counting; leases,
// mint tasks and owner watches hold only weak handles, so the broker may go
// first. One mutex guards the whole `State`; it is held only for in-memory
// work, never across a wait. Lock order: the secret store's vault lock, then
// this state lock (the session-write bracket and the seeding at open); the
// broker never calls back into the store. The refusal-report window has its
// own mutex, taken without the state lock held.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "src/secret_store.h"

namespace platform::desktop {
struct Invoke;
struct JsonText;
}  // namespace platform::desktop

namespace app_lib::core::server::relay_auth {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::relay_auth";

using SessionIdentity = secret_store::SessionIdentity;
using SessionVersion = secret_store::SessionVersion;
using Digest = std::array<std::uint8_t, 32>;
using Instant = platform::async::TimePoint;
using WallTime = std::chrono::system_clock::time_point;
using Duration = platform::async::Duration;

inline constexpr Duration kMintDeadline = std::chrono::seconds(20);
inline constexpr Duration kRefusalPause = std::chrono::seconds(30);
inline constexpr Duration kMintTimeout = std::chrono::seconds(60);
inline constexpr Duration kOwnerWatchInterval = std::chrono::seconds(2);
inline constexpr std::size_t kRevokedMemory = 64;
inline constexpr std::size_t kRefusalMemory = 8;
inline constexpr std::size_t kOwnerMemories = 8;

// The coding agent reads its account from this claims namespace: the agent
// vendor's API host followed by "/auth".
inline constexpr std::string_view kDefaultClaimsNamespace = "https://api.openai.com/auth";

struct Now {
  Instant instant;
  WallTime wall;
};

// A text that is wiped from memory when dropped (key and token material).
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  WipedText(WipedText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  WipedText& operator=(WipedText&& o) noexcept;
  ~WipedText() { wipe(); }
  std::string_view view() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// --- Words ---------------------------------------------------------------------------

enum class IssueRefusal { no_session, session_changed, invalid_launch, no_process };
enum class RevokeReason {
  session_changed,
  owner_dropped,
  revoked_by_owner,
  owner_not_found,
  owner_pid_reused,
  owner_unknown
};
enum class KeyRejectionKind { unknown_key, revoked_key, no_authority };
enum class MintClass { unauthorized, transient };

std::string_view as_str(IssueRefusal v);
std::string_view as_str(RevokeReason v);
std::string_view as_str(KeyRejectionKind v);
std::string_view as_str(MintClass v);

// A revoked rejection carries when and why, each when known.
struct KeyRejection {
  KeyRejectionKind kind = KeyRejectionKind::unknown_key;
  std::optional<Instant> revoked_at;
  std::optional<RevokeReason> reason;
};

// --- Texts and digests -------------------------------------------------------------

Digest sha256(std::string_view bytes);
// SHA-256 over sub, one zero byte and session_id.
Digest identity_digest(const SessionIdentity& identity);
// The first 6 bytes as 12 lower-case hex digits: the only form of a digest in logs.
std::string hex12(const Digest& digest);
// The constant first segment of every relay key, computed once per process.
std::string_view relay_key_header_segment();

struct LaunchTicket {
  Digest identity;
  std::uint64_t epoch = 0;

  // "<epoch>.<64 lower-case hex digits>"
  std::string encode() const;
  // "LaunchTicket(epoch=.., identity=<hex12>)", for logs.
  std::string debug() const;
  // Epoch in decimal, ".", exactly 64 hex digits of either case.
  static std::optional<LaunchTicket> parse(std::string_view text);
};

struct IdentifiedLaunch {
  SessionIdentity identity;
  SessionVersion version = 0;
  LaunchTicket ticket;
};

// --- Upstream tokens -------------------------------------------------------------------

struct MintFailure {
  MintClass cls = MintClass::transient;
  std::string_view reason;  // static text
  bool operator==(const MintFailure&) const = default;
};

// The mint's own refusal (the account code's failure codes: "mint_no_session",
// "mint_unauthorized", "mint_network_blocked", "mint_service_unavailable",
// "mint_network", "mint_parse", or the secret store's failure code).
struct MintError {
  std::string_view code;  // static text
};
MintClass class_of(const MintError& error);

// What one mint yields. `commit` runs once, under the broker's lock, when the
// token enters the cache.
struct Minted {
  std::string token;
  std::uint64_t lifetime_s = 0;
  std::function<void(const SessionIdentity&)> commit;
};
using MintFuture = boost::asio::awaitable<std::expected<Minted, MintError>>;
using MintFn = std::function<MintFuture(SessionIdentity)>;

struct UpstreamToken {
  std::shared_ptr<const WipedText> token;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};
using MintResult = std::expected<UpstreamToken, MintFailure>;

// The one result of a running mint, shared by every waiter of that flight.
class SharedMint {
 public:
  // Waits for the result (cancellable; the mint goes on).
  boost::asio::awaitable<MintResult> wait();
  std::optional<MintResult> peek() const;
  // The first result wins; later ones are ignored.
  void set(MintResult result);

 private:
  mutable std::mutex mu_;
  std::optional<MintResult> result_;  // set once, under mu_
  platform::async::Notify done_;
};

struct InFlight {
  std::shared_ptr<SharedMint> mint;
  std::uint64_t flight = 0;
};
struct MintPause {
  Instant until;
  std::string_view reason;  // static text
};
struct CachedToken {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<const WipedText> token;
  Instant expires_at;
  WallTime expires_wall;
};
struct Upstream {
  std::optional<InFlight> in_flight;
  std::optional<MintPause> pause;
  std::optional<CachedToken> cached;
};

// --- The key table and its memories ------------------------------------------------------

struct KeyRecord {
  SessionIdentity identity;
  std::optional<std::uint32_t> owner;  // absent until bound
  platform::async::CancellationToken token;
  std::uint64_t serial = 0;
};

struct RevokedKey {
  std::optional<std::uint32_t> owner;
  Instant at;
  Digest digest;
  RevokeReason reason;
};

// The latest refusal per owner process, at most 8 processes.
class Refusals {
 public:
  void note(std::uint32_t pid, Instant at);
  // Refused at most 120 seconds before `now`.
  bool recent(std::uint32_t pid, Instant now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<std::uint32_t, Instant>> entries_;  // oldest first
};

struct OwnerMemory {
  std::uint64_t start = 0;
  std::uint32_t pid = 0;
  std::optional<Instant> gone_at;
  std::uint64_t last_memory = 0;
  std::uint64_t peak_memory = 0;
  Instant noted_at;

  // At most 600 seconds since gone (when gone) or since noted.
  bool relevant(Instant now) const;
};

class OwnerMemories {
 public:
  void note_alive(std::uint64_t start, std::uint32_t pid, std::uint64_t memory, Instant now);
  void note_gone(std::uint64_t start, std::uint32_t pid, Instant now);
  // The relevant memory of the pid with the latest noted-at time.
  std::optional<OwnerMemory> get(std::uint32_t pid, Instant now) const;
  const std::deque<OwnerMemory>& entries() const { return entries_; }

 private:
  std::deque<OwnerMemory> entries_;  // oldest first, at most 8
};

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept;
};

// A live record (valid while the state lock is held), or why the key is not live.
using CheckOutcome = std::expected<const KeyRecord*, KeyRejection>;

// Everything behind the broker's one mutex. Called with the lock held.
struct State {
  Upstream upstream;
  std::deque<RevokedKey> revoked;  // oldest first, at most 64
  Refusals refusals;
  OwnerMemories owner_memories;
  std::optional<SessionIdentity> session;  // absent while signed out or during an identity change
  std::unordered_map<Digest, KeyRecord, DigestHash> keys;
  std::uint64_t session_epoch = 0;
  std::uint64_t key_serial = 0;
  std::uint64_t mint_counter = 0;
  SessionVersion session_version = 0;

  CheckOutcome check(const Digest& digest) const;
  std::optional<RevokedKey> revoked_key(const Digest& digest) const;
  bool remove_key(const Digest& digest, RevokeReason reason, Instant at);
  void note_refusal(const Digest& digest, Instant at);
};

// --- The broker ------------------------------------------------------------------------

struct RelayAuthOptions {
  std::function<Instant()> instant_clock;  // default: the toolkit's now() (a ManualClock when overridden)
  std::function<WallTime()> wall_clock;    // default: the system's real-time clock
  // Where mint tasks and owner watches run; default: the runtime of the caller.
  std::optional<platform::async::Handle> runtime;
  std::string claims_namespace = std::string(kDefaultClaimsNamespace);
};

class RelayKeyLease;

struct ProbeFound {
  std::uint64_t start = 0;   // non-zero
  std::uint64_t memory = 0;  // resident bytes
};
struct ProbeNotFound {};
struct ProbeNoAnswer {};
using ProbeAnswer = std::variant<ProbeFound, ProbeNotFound, ProbeNoAnswer>;
using ProcessProbe = std::shared_ptr<const std::function<ProbeAnswer(std::uint32_t)>>;

struct PendingSessionWrite {
  std::optional<SessionIdentity> identity;
  std::uint64_t epoch = 0;
  bool identity_changed = false;  // the broker held another session (or none) when the write began
};

class RelayAuth : public std::enable_shared_from_this<RelayAuth> {
 public:
  static std::shared_ptr<RelayAuth> create(RelayAuthOptions options = {});

  Now now() const;

  std::expected<IdentifiedLaunch, IssueRefusal> begin_identified_launch();
  // The ticket text may be absent (no launch ticket was handed on).
  std::expected<RelayKeyLease, IssueRefusal> issue_for_launch_token(std::optional<std::string_view> ticket);

  // Session-write bracket: the secret store calls begin before it writes or
  // clears the session token and finish with the outcome afterwards.
  PendingSessionWrite begin_session_write(std::optional<SessionIdentity> identity);
  std::optional<SessionVersion> finish_session_write(const PendingSessionWrite& pending, bool committed);

  // Spawns the mint task; the caller holds the state lock and stores the
  // handle as the in-flight mint.
  std::shared_ptr<SharedMint> start_mint(SessionIdentity identity, MintFuture mint, std::uint64_t flight,
                                         std::uint64_t epoch);
  // Drops the cached token when it has that generation.
  void evict(std::uint64_t generation);

  // Runs `f(State&)` under the state lock.
  template <typename F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }

  std::optional<platform::async::Handle> runtime() const;

  // Checks that the process is bindable, issues a key for the launch, binds it
  // to the process and starts its owner watch (the relay-key command's order).
  // The watch holds a share of the returned lease.
  boost::asio::awaitable<std::expected<std::shared_ptr<RelayKeyLease>, IssueRefusal>> issue_for_process(
      std::optional<std::string> ticket, std::uint32_t pid, ProcessProbe probe);

 private:
  explicit RelayAuth(RelayAuthOptions options);
  friend class RelayKeyLease;

  const RelayAuthOptions options_;
  const std::string claims_segment_;  // constant after construction
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
};

// What the issuer hands out: the key text and a clone of its token. Not
// copyable; share it with std::shared_ptr. Dropping it revokes the key
// ("owner_dropped").
class RelayKeyLease {
 public:
  RelayKeyLease(RelayKeyLease&& o) noexcept;
  RelayKeyLease& operator=(RelayKeyLease&&) = delete;
  RelayKeyLease(const RelayKeyLease&) = delete;
  ~RelayKeyLease();

  std::string_view key() const { return key_.view(); }
  const platform::async::CancellationToken& token() const { return token_; }
  std::uint64_t serial() const { return serial_; }
  std::shared_ptr<RelayAuth> auth() const { return auth_.lock(); }

  void bind_to(std::uint32_t pid) const;
  void revoke() const { revoke_because(RevokeReason::owner_dropped); }
  void revoke_because(RevokeReason reason) const;
  // Records the owner's memory (alive) or that it is gone.
  void note_owner(std::uint64_t start, std::uint32_t pid, bool alive, std::uint64_t memory) const;

 private:
  friend class RelayAuth;
  RelayKeyLease(WipedText key, platform::async::CancellationToken token, std::weak_ptr<RelayAuth> auth,
                std::uint64_t serial)
      : key_(std::move(key)), token_(std::move(token)), auth_(std::move(auth)), serial_(serial) {}

  WipedText key_;
  platform::async::CancellationToken token_;
  std::weak_ptr<RelayAuth> auth_;
  std::uint64_t serial_ = 0;
  bool moved_ = false;
};

// --- Owner watch -------------------------------------------------------------------------

// The probe backed by the operating system's process table.
ProcessProbe os_process_probe();

struct OwnerProcess {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;

  // Up to three probes 25 ms apart (`pause` replaces the real sleep). Blocking.
  static std::expected<OwnerProcess, RevokeReason> bindable(std::uint32_t pid, const ProcessProbe& probe,
                                                            std::string_view phase,
                                                            const std::function<void(Duration)>& pause = {});
  // One probe on the blocking pool; a failed blocking task is no answer.
  static boost::asio::awaitable<ProbeAnswer> current(ProcessProbe probe, std::uint32_t pid);
};

// Watches the owner every `interval` and revokes the key when it is gone
// (third lookup without it) or its pid was reused; ends when the key is revoked.
boost::asio::awaitable<void> revoke_on_owner_exit(Duration interval, std::shared_ptr<RelayKeyLease> lease,
                                                  ProcessProbe probe, OwnerProcess owner);

// --- Reports ----------------------------------------------------------------------------

// Admits a (key, kind) pair at most once per 60 seconds, process-wide.
bool once_per_window(std::string_view key, std::string_view kind, Instant now);
// Logs every refusal; reports it at most once a minute per (code, kind).
void report_refusal(std::string_view code, std::string_view kind, std::string_view summary, std::string_view detail,
                    const std::expected<void, KeyRejection>& outcome, Instant now);
void report_owner_probe(std::string_view phase, std::string_view outcome, std::uint32_t misses, std::uint32_t unknown,
                        Instant now);

// --- Commands ---------------------------------------------------------------------------

// {"ok", "launch", "error_code"?} in this order; "store_unavailable" without a usable store.
nlohmann::ordered_json begin_rarur_launch(const secret_store::SecretStoreState& state);
// Whether a live key with that text was removed ("revoked_by_owner").
bool revoke_relay_key(const secret_store::SecretStoreState& state, std::string_view key);

// The answer as text, so that the page receives its members in order.
std::expected<platform::desktop::JsonText, nlohmann::json> begin_rarur_launch_command(platform::desktop::Invoke& inv);
std::expected<nlohmann::json, nlohmann::json> revoke_relay_key_command(platform::desktop::Invoke& inv);

}  // namespace app_lib::core::server::relay_auth
