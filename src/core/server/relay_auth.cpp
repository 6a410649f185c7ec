#include "src/core/server/relay_auth.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/server/refused_requests.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::relay_auth {

namespace pa = platform::async;
namespace sentry_init = logging::sentry_init;
using nlohmann::json;

namespace {

constexpr std::string_view kHeaderJson = R"({"alg":"none","typ":"JWT","kid":"qvr-relay"})";
constexpr std::size_t kSignatureBytes = 32;
constexpr Duration kRefusalMemoryAge = std::chrono::seconds(120);
constexpr Duration kOwnerMemoryAge = std::chrono::seconds(600);
constexpr Duration kReportWindow = std::chrono::seconds(60);

// Versions of committed session writes, shared by every broker of the process.
std::atomic<SessionVersion> g_session_version{0};

std::string base64url(const std::uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64url(std::string_view text) {
  return base64url(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Adds whole seconds to a time point; the start itself when that would overflow.
template <typename TP>
TP plus_seconds_or_start(TP start, std::uint64_t seconds) {
  using Rep = typename TP::duration::rep;
  constexpr auto kPerSecond = std::chrono::duration_cast<typename TP::duration>(std::chrono::seconds(1)).count();
  const Rep room = TP::max().time_since_epoch().count() - start.time_since_epoch().count();
  if (room < 0 || seconds > static_cast<std::uint64_t>(room / kPerSecond)) return start;
  return start + typename TP::duration(static_cast<Rep>(seconds) * kPerSecond);
}

std::string age_bucket(std::optional<Duration> age) {
  if (!age) return "unknown";
  if (*age < std::chrono::seconds(10)) return "under-10s";
  if (*age < std::chrono::seconds(60)) return "10-60s";
  if (*age < std::chrono::seconds(600)) return "1-10m";
  return "10m-plus";
}

}  // namespace

// --- Words ---------------------------------------------------------------------------------

std::string_view as_str(IssueRefusal v) {
  switch (v) {
    case IssueRefusal::no_session: return "no_session";
    case IssueRefusal::session_changed: return "session_changed";
    case IssueRefusal::invalid_launch: return "invalid_launch";
    case IssueRefusal::no_process: return "no_process";
  }
  return "invalid_launch";
}

std::string_view as_str(RevokeReason v) {
  switch (v) {
    case RevokeReason::session_changed: return "session_changed";
    case RevokeReason::owner_dropped: return "owner_dropped";
    case RevokeReason::revoked_by_owner: return "revoked_by_owner";
    case RevokeReason::owner_not_found: return "owner_not_found";
    case RevokeReason::owner_pid_reused: return "owner_pid_reused";
    case RevokeReason::owner_unknown: return "owner_unknown";
  }
  return "owner_unknown";
}

std::string_view as_str(KeyRejectionKind v) {
  switch (v) {
    case KeyRejectionKind::unknown_key: return "unknown_key";
    case KeyRejectionKind::revoked_key: return "revoked_key";
    case KeyRejectionKind::no_authority: return "no_authority";
  }
  return "unknown_key";
}

std::string_view as_str(MintClass v) { return v == MintClass::unauthorized ? "unauthorized" : "transient"; }

MintClass class_of(const MintError& error) {
  if (error.code == "mint_no_session" || error.code == "mint_unauthorized") return MintClass::unauthorized;
  return MintClass::transient;
}

// --- Texts and digests -----------------------------------------------------------------------

WipedText& WipedText::operator=(WipedText&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

void WipedText::wipe() noexcept {
  if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

Digest sha256(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

Digest identity_digest(const SessionIdentity& identity) {
  std::string joined = identity.subject;
  joined.push_back('\0');
  joined += identity.session_id;
  return sha256(joined);
}

std::string hex12(const Digest& digest) { return hex(digest.data(), 6); }

std::string_view relay_key_header_segment() {
  static auto& segment = *platform::lifetime::keep_until_exit<const std::string>(base64url(kHeaderJson));
  return segment;
}

std::size_t DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniformly spread
  return h;
}

std::string LaunchTicket::encode() const { return fmt::format("{}.{}", epoch, hex(identity.data(), identity.size())); }

std::string LaunchTicket::debug() const {
  return fmt::format("LaunchTicket(epoch={}, identity={})", epoch, hex12(identity));
}

std::optional<LaunchTicket> LaunchTicket::parse(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view epoch_text = text.substr(0, dot);
  std::string_view digest_text = text.substr(dot + 1);
  LaunchTicket t;
  auto [end, ec] = std::from_chars(epoch_text.data(), epoch_text.data() + epoch_text.size(), t.epoch);
  if (epoch_text.empty() || ec != std::errc() || end != epoch_text.data() + epoch_text.size()) return std::nullopt;
  if (digest_text.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(digest_text[2 * i]);
    int lo = hex_value(digest_text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    t.identity[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return t;
}

// --- Shared mint result ------------------------------------------------------------------------

boost::asio::awaitable<MintResult> SharedMint::wait() {
  for (;;) {
    // Registered before the look, so a result set in between still wakes us.
    auto registration = done_.notified();
    std::optional<MintResult> ready = peek();
    if (ready) co_return std::move(*ready);
    co_await registration.wait();
  }
}

std::optional<MintResult> SharedMint::peek() const {
  std::lock_guard lock(mu_);
  return result_;
}

void SharedMint::set(MintResult result) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
  }
  done_.notify_waiters();
}

// --- Memories ------------------------------------------------------------------------------

void Refusals::note(std::uint32_t pid, Instant at) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == pid; });
  while (entries_.size() >= kRefusalMemory) entries_.pop_front();
  entries_.emplace_back(pid, at);
}

bool Refusals::recent(std::uint32_t pid, Instant now) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == pid && now - e.second <= kRefusalMemoryAge; });
}

bool OwnerMemory::relevant(Instant now) const {
  Instant reference = gone_at.value_or(noted_at);
  return now - reference <= kOwnerMemoryAge;
}

void OwnerMemories::note_alive(std::uint64_t start, std::uint32_t pid, std::uint64_t memory, Instant now) {
  for (auto& m : entries_) {
    if (m.start == start && m.pid == pid) {
      m.last_memory = memory;
      m.peak_memory = std::max(m.peak_memory, memory);
      m.noted_at = now;
      return;
    }
  }
  std::erase_if(entries_, [&](const OwnerMemory& m) { return !m.relevant(now); });
  if (entries_.size() >= kOwnerMemories) {
    auto gone =
        std::find_if(entries_.begin(), entries_.end(), [](const OwnerMemory& m) { return m.gone_at.has_value(); });
    entries_.erase(gone != entries_.end() ? gone : entries_.begin());
  }
  entries_.push_back(OwnerMemory{start, pid, std::nullopt, memory, memory, now});
}

void OwnerMemories::note_gone(std::uint64_t start, std::uint32_t pid, Instant now) {
  for (auto& m : entries_) {
    if (m.start == start && m.pid == pid && !m.gone_at) m.gone_at = now;
  }
}

std::optional<OwnerMemory> OwnerMemories::get(std::uint32_t pid, Instant now) const {
  const OwnerMemory* best = nullptr;
  for (const auto& m : entries_) {
    if (m.pid != pid || !m.relevant(now)) continue;
    if (best == nullptr || m.noted_at >= best->noted_at) best = &m;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// --- State ---------------------------------------------------------------------------------

CheckOutcome State::check(const Digest& digest) const {
  auto it = keys.find(digest);
  if (it != keys.end()) {
    if (it->second.token.is_cancelled()) return std::unexpected(KeyRejection{KeyRejectionKind::revoked_key, {}, {}});
    if (!session || *session != it->second.identity) {
      return std::unexpected(KeyRejection{KeyRejectionKind::no_authority, {}, {}});
    }
    return &it->second;
  }
  if (auto r = revoked_key(digest))
    return std::unexpected(KeyRejection{KeyRejectionKind::revoked_key, r->at, r->reason});
  return std::unexpected(KeyRejection{KeyRejectionKind::unknown_key, {}, {}});
}

std::optional<RevokedKey> State::revoked_key(const Digest& digest) const {
  for (auto it = revoked.rbegin(); it != revoked.rend(); ++it) {
    if (it->digest == digest) return *it;
  }
  return std::nullopt;
}

bool State::remove_key(const Digest& digest, RevokeReason reason, Instant at) {
  auto node = keys.extract(digest);
  if (node.empty()) return false;
  node.mapped().token.cancel();
  while (revoked.size() >= kRevokedMemory) revoked.pop_front();
  revoked.push_back(RevokedKey{node.mapped().owner, at, digest, reason});
  log::info(kLogTarget, "[relay-auth] key revoked key_hash={} reason={}", hex12(digest), as_str(reason));
  return true;
}

void State::note_refusal(const Digest& digest, Instant at) {
  std::optional<std::uint32_t> owner;
  if (auto it = keys.find(digest); it != keys.end()) {
    owner = it->second.owner;
  } else if (auto r = revoked_key(digest)) {
    owner = r->owner;
  }
  if (owner) refusals.note(*owner, at);
}

// --- The broker --------------------------------------------------------------------------

RelayAuth::RelayAuth(RelayAuthOptions options)
    : options_(std::move(options)),
      claims_segment_(base64url(json{{options_.claims_namespace, json{{"chatgpt_account_id", "quorrel"}}}}.dump())) {}

std::shared_ptr<RelayAuth> RelayAuth::create(RelayAuthOptions options) {
  // The secure random source of the key signatures; it only fails without one.
  [[maybe_unused]] const int sodium = sodium_init();
  if (!options.instant_clock) options.instant_clock = [] { return pa::now(); };
  if (!options.wall_clock) options.wall_clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<RelayAuth>(new RelayAuth(std::move(options)));
}

Now RelayAuth::now() const { return Now{options_.instant_clock(), options_.wall_clock()}; }

std::optional<pa::Handle> RelayAuth::runtime() const {
  if (options_.runtime) return options_.runtime;
  return pa::Handle::try_current();
}

std::expected<IdentifiedLaunch, IssueRefusal> RelayAuth::begin_identified_launch() {
  std::lock_guard lock(mu_);
  if (!state_.session) return std::unexpected(IssueRefusal::no_session);
  return IdentifiedLaunch{*state_.session, state_.session_version,
                          LaunchTicket{identity_digest(*state_.session), state_.session_epoch}};
}

std::expected<RelayKeyLease, IssueRefusal> RelayAuth::issue_for_launch_token(std::optional<std::string_view> ticket) {
  std::optional<LaunchTicket> parsed = ticket ? LaunchTicket::parse(*ticket) : std::nullopt;
  std::lock_guard lock(mu_);
  if (!state_.session) return std::unexpected(IssueRefusal::no_session);
  if (!parsed) return std::unexpected(IssueRefusal::invalid_launch);
  if (parsed->epoch != state_.session_epoch || parsed->identity != identity_digest(*state_.session)) {
    log::warn(kLogTarget, "[relay-auth] no key: the session changed after the launch ticket={}", parsed->debug());
    return std::unexpected(IssueRefusal::session_changed);
  }
  std::array<std::uint8_t, kSignatureBytes> random{};
  randombytes_buf(random.data(), random.size());
  WipedText key(
      fmt::format("{}.{}.{}", relay_key_header_segment(), claims_segment_, base64url(random.data(), random.size())));
  sodium_memzero(random.data(), random.size());
  Digest digest = sha256(key.view());
  std::uint64_t serial = ++state_.key_serial;
  pa::CancellationToken token;
  state_.keys.insert_or_assign(digest, KeyRecord{*state_.session, std::nullopt, token, serial});
  log::info(kLogTarget, "[relay-auth] key issued key_hash={}", hex12(digest));
  return RelayKeyLease(std::move(key), token, weak_from_this(), serial);
}

PendingSessionWrite RelayAuth::begin_session_write(std::optional<SessionIdentity> identity) {
  Now at = now();
  std::lock_guard lock(mu_);
  const bool changed = state_.session != identity;
  if (changed) {
    state_.session.reset();
    ++state_.session_epoch;
    // Waiters of a running mint still get its result, which the epoch check
    // turns into a refusal.
    state_.upstream = Upstream{};
    std::vector<Digest> ending;
    for (const auto& [digest, record] : state_.keys) {
      if (!identity || record.identity != *identity) ending.push_back(digest);
    }
    for (const auto& digest : ending) state_.remove_key(digest, RevokeReason::session_changed, at.instant);
  }
  return PendingSessionWrite{std::move(identity), state_.session_epoch, changed};
}

std::optional<SessionVersion> RelayAuth::finish_session_write(const PendingSessionWrite& pending, bool committed) {
  if (!committed) return std::nullopt;
  std::lock_guard lock(mu_);
  // A write that began later has moved the epoch on and wins.
  if (state_.session_epoch == pending.epoch) state_.session = pending.identity;
  SessionVersion version = g_session_version.fetch_add(1) + 1;
  state_.session_version = version;
  return version;
}

void RelayAuth::evict(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto& cached = state_.upstream.cached;
  if (cached && cached->generation == generation) cached.reset();
}

namespace {

// Clears the broker's in-flight mint when it still names this flight, and
// hands waiters a failure when the task ends without a result.
class FlightSlot {
 public:
  FlightSlot(std::weak_ptr<RelayAuth> auth, std::shared_ptr<SharedMint> shared, std::uint64_t flight)
      : auth_(std::move(auth)), shared_(std::move(shared)), flight_(flight) {}
  FlightSlot(const FlightSlot&) = delete;
  ~FlightSlot() {
    shared_->set(std::unexpected(MintFailure{MintClass::transient, "mint_task_failed"}));
    if (auto auth = auth_.lock()) {
      auth->with_state([&](State& s) {
        if (s.upstream.in_flight && s.upstream.in_flight->flight == flight_) s.upstream.in_flight.reset();
      });
    }
  }

 private:
  std::weak_ptr<RelayAuth> auth_;
  std::shared_ptr<SharedMint> shared_;
  std::uint64_t flight_;
};

// Called under the broker's lock: once a flight has its result, a new request
// must either find the cache filled or start a flight of its own, never join
// the finished one.
void end_flight(State& s, std::uint64_t flight) {
  if (s.upstream.in_flight && s.upstream.in_flight->flight == flight) s.upstream.in_flight.reset();
}

MintResult finish_mint(RelayAuth& auth, const SessionIdentity& identity, std::uint64_t epoch, std::uint64_t flight,
                       Now start, std::expected<std::expected<Minted, MintError>, pa::Elapsed>& outcome) {
  if (!outcome) return std::unexpected(MintFailure{MintClass::transient, "mint_timeout"});
  if (!*outcome) return std::unexpected(MintFailure{class_of(outcome->error()), outcome->error().code});
  Minted& minted = **outcome;
  if (minted.lifetime_s == 0 || utf8::trim(minted.token).empty()) {
    return std::unexpected(MintFailure{MintClass::transient, "mint_parse"});
  }
  auto token = std::make_shared<const WipedText>(std::move(minted.token));
  return auth.with_state([&](State& s) -> MintResult {
    end_flight(s, flight);
    if (s.session_epoch != epoch || !s.session || *s.session != identity) {
      return std::unexpected(MintFailure{MintClass::unauthorized, "identity_changed"});
    }
    if (minted.commit) minted.commit(identity);
    std::uint64_t generation = ++s.mint_counter;
    s.upstream.cached = CachedToken{generation, epoch, token, plus_seconds_or_start(start.instant, minted.lifetime_s),
                                    plus_seconds_or_start(start.wall, minted.lifetime_s)};
    s.upstream.pause.reset();
    return UpstreamToken{token, generation, epoch};
  });
}

boost::asio::awaitable<void> run_mint(std::weak_ptr<RelayAuth> weak, std::shared_ptr<SharedMint> shared,
                                      SessionIdentity identity, MintFuture mint, std::uint64_t flight,
                                      std::uint64_t epoch) {
  FlightSlot slot(weak, shared, flight);
  auto auth = weak.lock();
  if (!auth) co_return;
  Now start = auth->now();
  auth.reset();  // the broker may go while the mint runs
  auto timed = pa::with_timeout(kMintTimeout, std::move(mint));
  auto outcome = co_await std::move(timed);
  auth = weak.lock();
  if (!auth) co_return;
  MintResult result = finish_mint(*auth, identity, epoch, flight, start, outcome);
  if (!result) {
    const MintFailure failure = result.error();
    Now at = auth->now();
    auth->with_state([&](State& s) {
      end_flight(s, flight);
      if (failure.cls == MintClass::unauthorized && s.session_epoch == epoch) {
        s.upstream.pause = MintPause{at.instant + kRefusalPause, failure.reason};
      }
    });
    log::warn(kLogTarget, "[relay-auth] upstream mint failed reason={}", failure.reason);
    if (once_per_window("relay_mint_failed", failure.reason, at.instant)) {
      sentry_init::capture_handled_warning("brellix", "relay_mint_failed",
                                           fmt::format("reason={} class={}", failure.reason, as_str(failure.cls)));
    }
  }
  shared->set(std::move(result));
}

}  // namespace

std::shared_ptr<SharedMint> RelayAuth::start_mint(SessionIdentity identity, MintFuture mint, std::uint64_t flight,
                                                  std::uint64_t epoch) {
  auto shared = std::make_shared<SharedMint>();
  auto rt = runtime();
  if (!rt) {
    shared->set(std::unexpected(MintFailure{MintClass::transient, "mint_task_failed"}));
    return shared;
  }
  // Detached: the mint fills the cache even when every waiter has gone.
  rt->spawn(run_mint(weak_from_this(), shared, std::move(identity), std::move(mint), flight, epoch));
  return shared;
}

// --- Leases ----------------------------------------------------------------------------------

RelayKeyLease::RelayKeyLease(RelayKeyLease&& o) noexcept
    : key_(std::move(o.key_)), token_(o.token_), auth_(std::move(o.auth_)), serial_(o.serial_) {
  o.moved_ = true;
}

RelayKeyLease::~RelayKeyLease() {
  if (!moved_) revoke_because(RevokeReason::owner_dropped);
}

void RelayKeyLease::revoke_because(RevokeReason reason) const {
  auto auth = auth_.lock();
  if (!auth) return;
  Now at = auth->now();
  auth->with_state([&](State& s) {
    std::vector<Digest> ending;
    for (const auto& [digest, record] : s.keys) {
      if (record.serial == serial_) ending.push_back(digest);
    }
    for (const auto& digest : ending) s.remove_key(digest, reason, at.instant);
  });
}

void RelayKeyLease::bind_to(std::uint32_t pid) const {
  auto auth = auth_.lock();
  if (!auth) return;
  Digest digest = sha256(key_.view());
  auth->with_state([&](State& s) {
    if (auto it = s.keys.find(digest); it != s.keys.end()) it->second.owner = pid;
  });
}

void RelayKeyLease::note_owner(std::uint64_t start, std::uint32_t pid, bool alive, std::uint64_t memory) const {
  auto auth = auth_.lock();
  if (!auth) return;
  Instant at = auth->now().instant;
  auth->with_state([&](State& s) {
    if (alive) {
      s.owner_memories.note_alive(start, pid, memory, at);
    } else {
      s.owner_memories.note_gone(start, pid, at);
    }
  });
}

// --- Reports -------------------------------------------------------------------------------

bool once_per_window(std::string_view key, std::string_view kind, Instant now) {
  static std::mutex mu;
  static auto& last = *platform::lifetime::keep_until_exit<
      std::map<std::pair<std::string, std::string>, Instant>>();  // guarded by mu; keys are fixed words
  static const bool forgettable = report_memory::on_forget([] {
    std::lock_guard lock(mu);
    last.clear();
  });
  (void)forgettable;
  std::lock_guard lock(mu);
  auto [it, inserted] = last.try_emplace({std::string(key), std::string(kind)}, now);
  if (inserted) return true;
  if (now - it->second < kReportWindow) return false;
  it->second = now;
  return true;
}

void report_refusal(std::string_view code, std::string_view kind, std::string_view summary, std::string_view detail,
                    const std::expected<void, KeyRejection>& outcome, Instant now) {
  std::string_view word = "not_revoked";
  std::optional<Duration> age;
  if (!outcome) {
    const KeyRejection& r = outcome.error();
    if (r.kind == KeyRejectionKind::unknown_key) {
      word = "unknown";
    } else if (r.kind == KeyRejectionKind::revoked_key) {
      word = r.reason ? as_str(*r.reason) : "unknown";
      if (r.revoked_at) age = now - *r.revoked_at;
    }
  }
  // A caller that presents any key it likes causes this line: the refused requests' ten a minute.
  refused_requests::log_line(log::Level::warn, kLogTarget,
                             fmt::format("[relay-auth] {} {} revoke_reason={}", summary, detail, word));
  if (!once_per_window(code, kind, now)) return;
  sentry_init::JsonMap tags{{"relay_revoke_reason", std::string(word)}, {"relay_revoked_ago", age_bucket(age)}};
  sentry_init::JsonMap extras;
  if (age) extras["relay_revoked_ago_s"] = std::chrono::duration_cast<std::chrono::seconds>(*age).count();
  sentry_init::capture_handled_warning_with_context("agent_proxy", code, detail, &tags, age ? &extras : nullptr);
}

void report_owner_probe(std::string_view phase, std::string_view outcome, std::uint32_t misses, std::uint32_t unknown,
                        Instant now) {
  if (!once_per_window("owner_probe_missed", outcome, now)) return;
  log::warn(kLogTarget, "[relay-auth] owner lookup {} phase={} misses={} unknown={}", outcome, phase, misses, unknown);
  sentry_init::JsonMap tags{{"owner_probe_phase", std::string(phase)},
                            {"owner_probe_misses", std::to_string(misses)},
                            {"owner_probe_unknown", std::to_string(unknown)}};
  sentry_init::capture_handled_warning_with_context("agent_proxy", "owner_probe_missed", outcome, &tags, nullptr);
}

}  // namespace app_lib::core::server::relay_auth
