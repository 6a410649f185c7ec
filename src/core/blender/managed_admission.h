#pragma once
// Whether a managed operation may go ahead, and what to answer when the
// extension cannot be reached. The admission remembers the one reservation
// this application holds, which extension instance and Blender process own
// it, which owners were proven gone and since when Blender has been seen
// absent, and turns every transport failure into a stable error code with an
// owner-liveness verdict, so a caller can tell busy, gone and unknown apart and
// never runs the same command twice by accident.
//
//   auto guard = co_await shared->conn.lock_for(250ms);
//   json reply = co_await managed_admission::handle_managed(**guard, action);
//
// The admission is `BlenderConnectionState::admission` and is only touched
// with the connection lock held; the wait action runs without the lock and
// never touches it. Error replies have the form
//   {"error":code,"message":code,"result":{"code":code,"managed":true},"status":"error"}.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/blender/managed_transport.h"
#include "src/core/blender/process.h"
#include "src/core/blender/types.h"

namespace app_lib::core::blender::managed_admission {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::managed_admission";
inline constexpr std::size_t kExitedOwnersLimit = 16;

using managed_transport::ManagedHealth;
using managed_transport::ManagedTicket;
using managed_transport::ManagedTransport;
using managed_transport::PreparedPlugin;
using managed_transport::Uuid;
using process::Liveness;

struct Reservation {
  std::optional<ManagedTicket> ticket;
  std::string key;
  std::string command_type;
  std::string digest;
  std::optional<PreparedPlugin> plugin;
  bool owned = false;
};

struct Absence {
  platform::async::TimePoint first_seen;
  platform::async::TimePoint last_seen;
  bool settled() const { return last_seen - first_seen >= std::chrono::seconds(10); }
};

struct Note {
  std::string code;
  Liveness liveness = Liveness::Unknown;
  bool owned = false;
};

struct LivenessCache {
  platform::async::TimePoint deadline;
  std::uint32_t pid = 0;
  Liveness verdict = Liveness::Unknown;
};

// The bridge answers the plain handshake but offers no managed operations.
struct LegacyBridge {};
// What the admission's health gives: the extension's health, a legacy bridge, or an error reply.
using HealthOutcome = std::variant<ManagedHealth, LegacyBridge, nlohmann::json>;

class ManagedAdmission {
 public:
  bool enabled = true;
  std::optional<Reservation> reservation;
  std::optional<Uuid> owner_instance;
  std::optional<std::uint32_t> owner_pid;
  std::optional<LivenessCache> liveness_cache;
  std::deque<std::pair<Uuid, std::optional<std::uint32_t>>> exited_owners;
  std::optional<Absence> absence;
  std::optional<Note> last_note;

  static nlohmann::json error(std::string_view code);
  nlohmann::json issue(std::string_view code) { return issue_with(code, Liveness::Unknown); }
  nlohmann::json issue_with(std::string_view code, Liveness liveness);
  nlohmann::json refuse();
  bool note(std::string_view code, Liveness liveness);
  void report(std::string_view code, Liveness liveness, std::optional<std::string> detail = std::nullopt,
              const nlohmann::json* context = nullptr);
  void clear_owned_note();

  // A transport to the bridge of `config` with a 2-second limit, a fresh
  // progress and the known owner as the expected instance.
  ManagedTransport transport(const types::BlenderConfig& config) const;

  boost::asio::awaitable<HealthOutcome> health(ManagedTransport transport);
  boost::asio::awaitable<Liveness> probe_owner_liveness();
  boost::asio::awaitable<bool> confirm_owner_exit();
  static bool fenced(const nlohmann::json& reply);
  void release_if_fenced(const ManagedTicket& ticket, const nlohmann::json& reply);
  // None: go ahead; otherwise the error reply.
  boost::asio::awaitable<std::optional<nlohmann::json>> reconcile(ManagedTransport transport);
  boost::asio::awaitable<nlohmann::json> send_reserve(ManagedTransport transport,
                                                      managed_transport::ControlRequest reserve);
  boost::asio::awaitable<nlohmann::json> observe_reserved(ManagedTransport transport, ManagedTicket ticket);
  boost::asio::awaitable<nlohmann::json> observe(ManagedTransport transport, std::string ticket_text, bool want_result);
  boost::asio::awaitable<nlohmann::json> observe_plugin(ManagedTransport transport, std::string ticket_text,
                                                        bool want_result);
  nlohmann::json owner_exited(const ManagedTicket& ticket);

 private:
  void add_exited_owner(Uuid instance, std::optional<std::uint32_t> pid);
  bool instance_exited(const Uuid& instance) const;
  nlohmann::json absence_answer(std::optional<platform::async::TimePoint> absent_at, bool scan_available, bool present);
};

// --- Ownership published for lock-free readers ---------------------------------------

enum class ManagedOwnership { Free = 0, Owned = 1, Unanswerable = 2 };
struct ManagedWorkClaim {
  bool claimed = false;
  std::optional<std::uint32_t> pid;
};
void publish_managed_ownership(types::BlenderConnectionState& state);
ManagedWorkClaim managed_work_claim(const types::SharedBlenderConnectionState& shared);
ManagedOwnership resolve_managed_ownership(ManagedWorkClaim claim);

// Run before every direct bridge command with the lock held: none to go ahead,
// else the refusal to answer instead (nothing was sent to Blender).
boost::asio::awaitable<std::optional<types::BlenderResponse>> managed_legacy_guard(
    types::BlenderConnectionState& state);

// --- Actions -----------------------------------------------------------------------

struct HealthAction {};
struct ReserveAction {
  std::string key, command_type, digest;
};
struct SubmitAction {
  std::string ticket, command_json, digest;
};
struct StatusAction {
  std::string ticket;
};
struct ResultAction {
  std::string ticket;
};
struct WaitAction {
  std::string ticket;
  std::uint64_t timeout_ms = 0;
};
using ManagedAction = std::variant<HealthAction, ReserveAction, SubmitAction, StatusAction, ResultAction, WaitAction>;

// The managed route's body; none for a body that breaks the member rules.
std::optional<ManagedAction> parse_managed_action(std::string_view body);

struct PluginReserveAction {
  std::string key, plugin_id, public_digest;
  std::optional<PreparedPlugin> prepared;
};
struct PluginTicketAction {
  enum class Kind { submit, status, result };
  Kind kind = Kind::status;
  std::string ticket;
};
using ManagedPluginAction = std::variant<PluginReserveAction, PluginTicketAction>;

// Every action but wait; the caller holds the connection lock.
boost::asio::awaitable<nlohmann::json> handle_managed(types::BlenderConnectionState& state, ManagedAction action);
// Wait runs without the lock: `enabled` is read under it, then only a copy of
// the bridge settings is used.
boost::asio::awaitable<nlohmann::json> handle_wait(types::BlenderConfig config, bool enabled, WaitAction action);
boost::asio::awaitable<nlohmann::json> handle_managed_plugin(types::BlenderConnectionState& state,
                                                             ManagedPluginAction action);
// Before a submit is handled, with the lock held: marks the matching
// reservation owned and publishes it. True when it did (the route then records
// the command for the turn).
bool accept_submit(types::BlenderConnectionState& state, const SubmitAction& action);
// The same for a plugin submit: the reservation carries a plugin and the ticket matches.
bool accept_plugin_submit(types::BlenderConnectionState& state, std::string_view ticket);

}  // namespace app_lib::core::blender::managed_admission
