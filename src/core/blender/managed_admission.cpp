/*
 * Takes a managed action from request to reply: the body becomes a typed action, a handler
 * dispatches it, and either the bridge's answer or a locally built error comes back. The single
 * reservation is stored first with just its key, gains a ticket from the reserve reply, and is
 * marked owned when a submit is accepted. It is dropped once the bridge reports its ticket
 * terminal or retired, or once the owner process is proven gone. Health replies supply the owner
 * instance and pid that later requests and liveness probes rely on. Ownership is also packed into
 * one atomic word, so other threads can read it without the connection lock.
 */
#include "src/core/blender/managed_admission.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/strict_json.h"

namespace app_lib::core::blender::managed_admission {

namespace mt = managed_transport;
using boost::asio::awaitable;
using mt::ControlFailure;
using nlohmann::json;
using platform::async::TimePoint;
using types::BlenderConfig;
using types::BlenderConnectionState;
using types::BlenderResponse;

namespace {

// Sits just above the 32 pid bits, so a claim whose pid is unknown (stored as 0) still differs
// from no claim, which is the word 0. Pid 1234 gives 0x1000004D2.
constexpr std::uint64_t kClaimBit = std::uint64_t{1} << 32;
// The limit for one bridge request; handle_wait adds the caller's own waiting time on top.
constexpr auto kActionTimeout = std::chrono::seconds(2);

// Null covers both a missing key and a value that is not an object, so bridge replies of any shape
// can be probed without an exception. The pointer refers into the object and is good only while
// that object lives unchanged.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-string status counts as no match, so a malformed reply is never taken for a
// success.
bool status_is(const json& reply, std::string_view status) {
  const json* s = member(reply, "status");
  return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == status;
}

const json* result_member(const json& reply, const char* key) {
  const json* result = member(reply, "result");
  return result == nullptr ? nullptr : member(*result, key);
}

bool result_string_is(const json& reply, const char* key, std::string_view value) {
  const json* v = result_member(reply, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == value;
}

// A missing, non-string and unparsable ticket all give none, because callers treat them alike: the
// reply brought no usable ticket.
std::optional<ManagedTicket> result_ticket(const json& reply) {
  const json* t = result_member(reply, "ticket");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return ManagedTicket::parse(t->get_ref<const std::string&>());
}

// Hides only the nested plugin response, and only when its status is "error". A reply with result
// {"state":"terminal","response":{"status":"error","message":"x"}} keeps its state, while the
// response becomes the fixed text below.
json conceal_plugin_error(json reply) {
  if (!reply.is_object()) return reply;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return reply;
  auto response = result->find("response");
  if (response == result->end() || !response->is_object()) return reply;
  const json* status = member(*response, "status");
  if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>() != "error") return reply;
  // Built from scratch rather than edited, so no other field of the plugin's error slips through.
  json concealed = json::object();
  concealed["status"] = "error";
  concealed["message"] = "Plugin call failed";
  *response = std::move(concealed);
  return reply;
}

// Turns an admission error into the response of a direct command, falling back to the busy code
// when the reply carries none.
BlenderResponse guard_refusal(const json& reply) {
  std::string code = "managed_operation_busy";
  if (const json* c = result_member(reply, "code"); c != nullptr && c->is_string()) code = c->get<std::string>();
  json result = reply.contains("result") ? reply["result"] : json::object();
  // The outcome speaks of the managed operation, while this response answers for the direct
  // command, which was not sent. Keeping "unknown" here would contradict the delivery value set
  // next.
  result.erase("outcome");
  result["delivery"] = "not_submitted";
  BlenderResponse r;
  r.status = "error";
  r.message = code;
  r.error = code;
  r.result = std::move(result);
  return r;
}

// Needed because ownership is resolved without the connection lock, so several readers may report
// at once.
std::mutex g_unverified_mu;
std::optional<std::pair<std::uint32_t, TimePoint>> g_unverified;  // under g_unverified_mu

// Limits the warning to one per pid per minute, since readers may poll. The age is cut to whole
// seconds: 59.9 s counts as 59 and stays silent, 60 s reports again. A different pid reports at
// once and replaces the remembered one.
void report_unverified_owner(std::uint32_t pid) {
  auto now = platform::async::now();
  {
    std::lock_guard lock(g_unverified_mu);
    if (g_unverified && g_unverified->first == pid &&
        std::chrono::duration_cast<std::chrono::seconds>(now - g_unverified->second).count() <= 59) {
      return;
    }
    // Stamped before the lock is released, so a concurrent caller with the same pid returns early
    // instead of logging twice.
    g_unverified = std::pair{pid, now};
  }
  log::warn("app_lib::core::blender::types",
            "[blender-status] owner pid {} liveness unanswerable; holding busy_status_unavailable (RUN-859)", pid);
  logging::sentry::Breadcrumb crumb;
  crumb.category = "blender.liveness";
  crumb.message = "owner pid liveness unanswerable; holding busy_status_unavailable (RUN-859)";
  crumb.level = logging::sentry::Level::Warning;
  crumb.data["owner_pid"] = pid;
  logging::sentry::add_breadcrumb(std::move(crumb));
}

}  // namespace

// --- Replies and notes ---------------------------------------------------------------

json ManagedAdmission::error(std::string_view code) {
  // Only builds the reply: unlike issue_with and refuse it neither logs nor touches last_note.
  json result = json::object();
  result["managed"] = true;
  result["code"] = std::string(code);
  json reply = json::object();
  reply["status"] = "error";
  reply["message"] = std::string(code);
  reply["error"] = std::string(code);
  reply["result"] = std::move(result);
  return reply;
}

// For failures that leave the fate of the operation open. The "unknown" outcome tells the caller
// not to assume that nothing ran; the liveness is added only when a probe gave a verdict.
json ManagedAdmission::issue_with(std::string_view code, Liveness liveness) {
  report(code, liveness);
  json reply = error(code);
  reply["result"]["outcome"] = "unknown";
  if (liveness != Liveness::Unknown) reply["result"]["owner_liveness"] = std::string(process::liveness_text(liveness));
  return reply;
}

// Uses note instead of report, so this is logged but not sent to Sentry. There is no outcome
// member, since the new work was not started.
json ManagedAdmission::refuse() {
  note("managed_operation_busy", Liveness::Unknown);
  return error("managed_operation_busy");
}

// Drops a repeat of the last note, which keeps retries from flooding the log. Only one note is
// remembered, so the sequence A, B, A logs three times. The result tells report whether to go on
// to Sentry.
bool ManagedAdmission::note(std::string_view code, Liveness liveness) {
  bool owned = reservation && reservation->ticket && reservation->owned;
  if (last_note && last_note->code == code && last_note->liveness == liveness && last_note->owned == owned) {
    return false;
  }
  last_note = Note{std::string(code), liveness, owned};
  log::warn(kLogTarget, "[blender-managed] {} (owner_liveness={} owned_operation={})", code,
            process::liveness_text(liveness), owned ? "true" : "false");
  return true;
}

void ManagedAdmission::report(std::string_view code, Liveness liveness, std::optional<std::string> detail,
                              const json* context) {
  // Sentry follows the same repeat rule as the log, so a polling caller raises one event per
  // change of code, liveness or ownership.
  if (!note(code, liveness)) return;
  if (!detail && liveness != Liveness::Unknown) detail = std::string(process::liveness_text(liveness));
  logging::sentry_init::JsonMap extras;
  if (context != nullptr && context->is_object()) {
    for (auto it = context->begin(); it != context->end(); ++it) extras[it.key()] = it.value();
  }
  // The detail view and the extras pointer refer to locals of this function, so they hold only for
  // the duration of this call.
  logging::sentry_init::capture_handled_warning_with_context(
      "blender_managed_operation", code, detail ? std::optional<std::string_view>(*detail) : std::nullopt, nullptr,
      extras.empty() ? nullptr : &extras);
}

// Lets the next owned operation report its trouble afresh. With a last note of (uncertain, owned)
// cleared to (uncertain, not owned), the same failure during a later owned operation differs and
// is logged, while one without ownership stays silent.
void ManagedAdmission::clear_owned_note() {
  if (last_note) last_note->owned = false;
}

ManagedTransport ManagedAdmission::transport(const BlenderConfig& config) const {
  ManagedTransport t;
  t.config = config;
  t.timeout = kActionTimeout;
  t.progress = connection::new_progress();
  t.expected_instance = owner_instance;
  return t;
}

// --- Owners --------------------------------------------------------------------------

void ManagedAdmission::add_exited_owner(Uuid instance, std::optional<std::uint32_t> pid) {
  // The list is bounded: the 17th entry pushes out the oldest. A ticket of a forgotten instance is
  // then sent to the bridge instead of being answered locally.
  exited_owners.emplace_back(std::move(instance), pid);
  while (exited_owners.size() > kExitedOwnersLimit) exited_owners.pop_front();
}

bool ManagedAdmission::instance_exited(const Uuid& instance) const {
  return std::any_of(exited_owners.begin(), exited_owners.end(), [&](const auto& e) { return e.first == instance; });
}

// Asks whether the owner process still runs, at most once per cache period for one pid. An Exited
// verdict also clears the owner and the reservation, so callers must copy what they need from the
// reservation beforehand.
awaitable<Liveness> ManagedAdmission::probe_owner_liveness() {
  // Without a pid, or with one above 2147483647, there is no process to ask about and the answer
  // is Unknown.
  if (!owner_pid || *owner_pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    co_return Liveness::Unknown;
  }
  const std::uint32_t pid = *owner_pid;
  auto now = platform::async::now();
  if (liveness_cache && liveness_cache->pid == pid && liveness_cache->deadline > now) {
    co_return liveness_cache->verdict;
  }
  // An Unknown placeholder goes in before suspending, so a call made before the real answer is
  // stored gets Unknown instead of starting another probe.
  liveness_cache = LivenessCache{now + std::chrono::seconds(5), pid, Liveness::Unknown};
  Liveness verdict = co_await process::pid_liveness(pid);
  if (verdict == Liveness::Exited) {
    // Recorded first, because the resets below erase the instance and pid. An exit is not cached:
    // the next call finds no owner pid and answers Unknown, so the caller that gets Exited has to
    // act on it.
    if (owner_instance) add_exited_owner(*owner_instance, owner_pid);
    owner_instance.reset();
    owner_pid.reset();
    liveness_cache.reset();
    reservation.reset();
    co_return Liveness::Exited;
  }
  // The five seconds are counted again from the moment of the answer, not from the start of the
  // probe.
  liveness_cache = LivenessCache{platform::async::now() + std::chrono::seconds(5), pid, verdict};
  co_return verdict;
}

awaitable<bool> ManagedAdmission::confirm_owner_exit() {
  Liveness l = co_await probe_owner_liveness();
  co_return l == Liveness::Exited;
}

// Answers for a ticket whose instance is on the exited list. The outcome stays "unknown", because
// the end of the process does not tell whether the command took effect before.
json ManagedAdmission::owner_exited(const ManagedTicket& ticket) {
  std::optional<std::uint32_t> pid;
  // Searches from the newest entry, so the latest record wins if an instance was added twice.
  for (auto it = exited_owners.rbegin(); it != exited_owners.rend(); ++it) {
    if (it->first == ticket.instance) {
      pid = it->second;
      break;
    }
  }
  json context = json::object();
  context["blender_pid"] = pid ? json(*pid) : json(nullptr);
  report("managed_owner_exited", Liveness::Exited, std::string("owner process proven absent by a fresh OS probe"),
         &context);
  json reply = error("managed_owner_exited");
  reply["result"]["ticket"] = ticket.to_string();
  reply["result"]["owner_alive"] = false;
  reply["result"]["owner_liveness"] = "exited";
  reply["result"]["outcome"] = "unknown";
  return reply;
}

// --- Health --------------------------------------------------------------------------

json ManagedAdmission::absence_answer(std::optional<TimePoint> absent_at, bool scan_available, bool present) {
  // Blender is running but its bridge did not answer, so "not running" would be false; any streak
  // of absent scans starts over.
  if (scan_available && present) {
    absence.reset();
    return issue("managed_owner_unobservable");
  }
  auto not_running = [&] {
    report("managed_blender_not_running", Liveness::Unknown);
    return error("managed_blender_not_running");
  };
  if (absent_at) {
    TimePoint t = *absent_at;
    // Builds a streak of absent scans. Scans at 0, 5 and 10 s extend one streak, which settles at
    // the third since it then spans 10 s. A gap of more than 8 s starts a new streak, because
    // Blender could have come and gone in between.
    if (!absence) {
      absence = Absence{t, t};
    } else if (t <= absence->last_seen) {
      // an older or the same scan: nothing new
    } else if (t - absence->last_seen <= std::chrono::seconds(8)) {
      absence->last_seen = t;
    } else {
      absence = Absence{t, t};
    }
    if (absence->settled()) return not_running();
    return issue("managed_owner_unobservable");
  }
  // With no usable scan, a streak that had already settled still counts for 16 s after its last
  // scan; after that the answer goes back to unobservable.
  if (absence && absence->settled() && platform::async::now() - absence->last_seen <= std::chrono::seconds(16)) {
    return not_running();
  }
  return issue("managed_owner_unobservable");
}

// Tries the managed health first, then the legacy handshake, then the process scan. The second
// attempt is made only after the old owner was proven gone, so that a restarted Blender can answer
// in the same call.
awaitable<HealthOutcome> ManagedAdmission::health(ManagedTransport t) {
  t.expected_instance = owner_instance;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto op1 = mt::health(t);
    auto h = co_await std::move(op1);
    if (h) {
      absence.reset();
      owner_instance = h->instance;
      // Only a loopback peer's pid is kept: a pid from another machine would mean nothing to a
      // local process probe.
      if (!owner_pid && h->loopback_peer) owner_pid = h->process_id;
      co_return HealthOutcome(std::move(*h));
    }
    if (owner_instance) {
      Liveness l = co_await probe_owner_liveness();
      if (l == Liveness::Exited) {
        // The probe has cleared owner_instance, but this copy of the transport still expects the
        // old instance and would not fit its successor.
        t.expected_instance.reset();
        continue;
      }
      co_return HealthOutcome(issue_with("managed_owner_unobservable", l));
    }
    auto op2 = mt::confirms_legacy(t);
    auto legacy = co_await std::move(op2);
    if (legacy && *legacy) co_return HealthOutcome(LegacyBridge{});
    // While a reservation is open, "not running" is not offered: the reservation may stand for
    // real work, so the caller is told only that the owner cannot be observed.
    if (reservation) {
      absence.reset();
      co_return HealthOutcome(issue("managed_owner_unobservable"));
    }
    bool refresh = false;
    bool available = false;
    bool present = false;
    std::optional<TimePoint> absent_at;
    // The callback only copies facts out of the shared cache; the answer is formed and the refresh
    // started after it returns.
    bool exists = process::with_scan_cache([&](process::ProcessScanCache& c) {
      auto now = platform::async::now();
      refresh = !c.last_started || now - *c.last_started >= std::chrono::seconds(5);
      if (auto snap = process::fresh_snapshot(c, 8)) {
        available = true;
        if (snap->second->empty()) {
          absent_at = snap->first;
        } else {
          present = true;
        }
      }
    });
    // The refresh runs in the background and serves later calls; this answer rests on what the
    // cache held already.
    if (!exists || refresh) process::refresh_scan_in_background();
    co_return HealthOutcome(absence_answer(absent_at, available, present));
  }
  co_return HealthOutcome(issue("managed_owner_unobservable"));
}

// --- Reservation steps ---------------------------------------------------------------

bool ManagedAdmission::fenced(const json& reply) {
  // These two states are what lets go of a reservation; a reply with any other state, or with
  // none, keeps it.
  return result_string_is(reply, "state", "terminal") || result_string_is(reply, "state", "retired");
}

// The ticket is compared so that a late reply about an old operation cannot release a newer
// reservation.
void ManagedAdmission::release_if_fenced(const ManagedTicket& ticket, const json& reply) {
  if (!fenced(reply) || !reservation || reservation->ticket != ticket) return;
  reservation.reset();
  clear_owned_note();
}

// Decides whether the held reservation can be let go before other work starts. None means the slot
// is now empty, since each such path has cleared the reservation; a value is the refusal to pass
// on.
awaitable<std::optional<json>> ManagedAdmission::reconcile(ManagedTransport t) {
  if (!reservation) co_return std::nullopt;
  // A plain reservation without a ticket can be dropped without asking: both submit paths demand a
  // matching ticket, so nothing was submitted under it. Callers still look at the active count in
  // the health reply before they go ahead.
  if (!reservation->ticket && !reservation->plugin) {
    reservation.reset();
    co_return std::nullopt;
  }
  bool transport_failed = false;
  if (!reservation->ticket) {
    // A plugin reservation keeps its whole prepared call, so the same reserve can be sent again
    // under the same key to learn the ticket that was missed.
    mt::ControlRequest again = reservation->plugin->reserve(reservation->key);
    auto op3 = mt::request(t, std::move(again));
    auto r = co_await std::move(op3);
    if (r) {
      auto ticket = status_is(r->reply, "success") ? result_ticket(r->reply) : std::nullopt;
      // The bridge answered but gave no ticket, so the state of the slot is not known to be free
      // and the reservation stays.
      if (!ticket) co_return refuse();
      reservation->ticket = *ticket;
    } else {
      transport_failed = true;
    }
  }
  if (!transport_failed) {
    // The repeated reserve may already have used this transport's progress, so the status request
    // gets its own.
    t.progress = connection::new_progress();
    // The ticket is present here: it was either held on entry or stored just above, and a failed
    // resend skips this block.
    mt::ControlRequest status = mt::Status{*reservation->ticket};
    auto op4 = mt::request(t, std::move(status));
    auto r = co_await std::move(op4);
    if (r) {
      if (fenced(r->reply)) {
        reservation.reset();
        co_return std::nullopt;
      }
      co_return refuse();
    }
  }
  // The bridge could not be reached, so only a proven exit frees the slot. The probe has then
  // cleared the reservation itself.
  bool exited = co_await confirm_owner_exit();
  if (exited) co_return std::nullopt;
  co_return issue("managed_operation_uncertain");
}

// Expects the reservation to be stored already, since that is where the ticket from the reply
// goes.
awaitable<json> ManagedAdmission::send_reserve(ManagedTransport t, mt::ControlRequest reserve) {
  auto op5 = mt::request(t, std::move(reserve));
  auto r = co_await std::move(op5);
  // The bridge may have accepted the request although the reply was lost. The reservation stays
  // without a ticket, so a repeat with the same key can resend it.
  if (!r) co_return issue("managed_operation_uncertain");
  if (status_is(r->reply, "success")) {
    if (auto ticket = result_ticket(r->reply); ticket && reservation) reservation->ticket = *ticket;
  }
  co_return std::move(r->reply);
}

// Answers a repeated reserve whose ticket is already known by asking for its status, so no second
// reservation is made. The "op" member is rewritten to match what the caller asked for.
awaitable<json> ManagedAdmission::observe_reserved(ManagedTransport t, ManagedTicket ticket) {
  mt::ControlRequest status = mt::Status{ticket};
  auto op6 = mt::request(t, std::move(status));
  auto r = co_await std::move(op6);
  if (!r) co_return issue("managed_operation_uncertain");
  json reply = std::move(r->reply);
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object()) reply["result"]["op"] = "reserve";
  if (status_is(reply, "success")) clear_owned_note();
  co_return reply;
}

awaitable<json> ManagedAdmission::observe(ManagedTransport t, std::string ticket_text, bool want_result) {
  auto ticket = ManagedTicket::parse(ticket_text);
  if (!ticket) co_return error("bad_request");
  if (instance_exited(ticket->instance)) co_return owner_exited(*ticket);
  // Pinned to the ticket's own instance rather than the current owner, so a different Blender
  // cannot answer for a ticket it did not issue.
  t.expected_instance = ticket->instance;
  mt::ControlRequest req =
      want_result ? mt::ControlRequest(mt::Result{*ticket}) : mt::ControlRequest(mt::Status{*ticket});
  auto op7 = mt::request(t, std::move(req));
  auto r = co_await std::move(op7);
  if (!r) {
    Liveness liveness = Liveness::Unknown;
    // The stored pid belongs to the current owner, so a probe says something only about tickets of
    // that instance; for others the liveness stays Unknown.
    if (owner_instance && *owner_instance == ticket->instance) {
      liveness = co_await probe_owner_liveness();
      if (liveness == Liveness::Exited) co_return owner_exited(*ticket);
    }
    const auto& e = r.error();
    // True when the failure came while reading the reply, meaning that the request got through but
    // its answer was malformed or too large. Only a result request reports this separately; a
    // status request falls through to uncertain.
    bool unreadable = (e.failure == ControlFailure::InvalidResponse || e.failure == ControlFailure::ResponseTooLarge) &&
                      e.delivery.phase == connection::DeliveryPhase::read;
    if (want_result && unreadable) co_return issue_with("managed_result_unreadable", liveness);
    co_return issue_with("managed_operation_uncertain", liveness);
  }
  release_if_fenced(*ticket, r->reply);
  if (result_string_is(r->reply, "outcome", "completed_result_unavailable")) {
    note("completed_result_unavailable", Liveness::Unknown);
  }
  co_return std::move(r->reply);
}

awaitable<json> ManagedAdmission::observe_plugin(ManagedTransport t, std::string ticket_text, bool want_result) {
  auto ticket = ManagedTicket::parse(ticket_text);
  // Settled before observing, because a terminal reply makes observe drop the reservation and the
  // conceal setting with it.
  bool conceal = ticket && reservation && reservation->ticket == *ticket && reservation->plugin &&
                 reservation->plugin->conceal_errors;
  auto op8 = observe(std::move(t), std::move(ticket_text), want_result);
  json reply = co_await std::move(op8);
  if (conceal) reply = conceal_plugin_error(std::move(reply));
  co_return reply;
}

// --- Ownership -----------------------------------------------------------------------

void publish_managed_ownership(BlenderConnectionState& state) {
  // Has to run after every change to the reservation or its owned flag, with the lock held, or
  // lock-free readers keep seeing the old claim.
  std::uint64_t word = 0;
  const ManagedAdmission* a = state.admission.get();
  if (a != nullptr && a->reservation && a->reservation->ticket && a->reservation->owned) {
    word = kClaimBit | a->owner_pid.value_or(0);
  }
  // The release store pairs with the acquire load in managed_work_claim.
  if (state.ownership) state.ownership->store(word, std::memory_order_release);
}

// Reads claim and pid in a single load, so the two cannot come from different updates. A pid of 0
// is turned back into "not known".
ManagedWorkClaim managed_work_claim(const types::SharedBlenderConnectionState& shared) {
  std::uint64_t word = shared.ownership ? shared.ownership->load(std::memory_order_acquire) : 0;
  if ((word & kClaimBit) == 0) return {};
  auto pid = static_cast<std::uint32_t>(word & 0xffffffffu);
  return ManagedWorkClaim{true, pid == 0 ? std::nullopt : std::optional<std::uint32_t>(pid)};
}

// Works from the cached liveness and so does not wait for a probe. A claim without a pid resolves
// to Free, as does one whose process has exited, even if the reservation has not been cleared yet.
ManagedOwnership resolve_managed_ownership(ManagedWorkClaim claim) {
  if (!claim.claimed || !claim.pid) return ManagedOwnership::Free;
  switch (process::cached_pid_liveness(*claim.pid)) {
    case Liveness::Alive: return ManagedOwnership::Owned;
    case Liveness::Exited: return ManagedOwnership::Free;
    case Liveness::Unknown: break;
  }
  report_unverified_owner(*claim.pid);
  return ManagedOwnership::Unanswerable;
}

namespace {

// Keeps direct commands from running beside managed work: it first settles our own reservation,
// then polls health until the retry budget runs out.
awaitable<std::optional<BlenderResponse>> before_legacy(BlenderConnectionState& state) {
  ManagedAdmission& adm = *state.admission;
  if (!adm.enabled) co_return std::nullopt;
  const BlenderConfig config = state.config;
  auto op9 = adm.reconcile(adm.transport(config));
  auto reconciled = co_await std::move(op9);
  if (reconciled) co_return guard_refusal(*reconciled);
  const TimePoint deadline =
      platform::async::now() + std::chrono::seconds(static_cast<std::int64_t>(config.retry_budget_secs));
  for (;;) {
    auto now = platform::async::now();
    // Clamped at zero, so a pass that starts after the deadline does not hand over a negative
    // limit.
    auto left = deadline > now ? deadline - now : platform::async::Duration::zero();
    auto health = adm.health(adm.transport(config));
    auto outcome = co_await platform::async::with_timeout(left, std::move(health));
    if (outcome) {
      if (std::holds_alternative<LegacyBridge>(*outcome)) {
        adm.clear_owned_note();
        co_return std::nullopt;
      }
      if (auto* h = std::get_if<ManagedHealth>(&*outcome)) {
        // Our own reservation is settled by now, so an active operation belongs to someone else
        // and the direct command has to wait.
        if (h->active_count != 0) co_return guard_refusal(adm.refuse());
        co_return std::nullopt;
      }
      const json& reply = std::get<json>(*outcome);
      // A settled absence ends the polling at once; other errors may pass and are tried again
      // until the deadline.
      if (result_string_is(reply, "code", "managed_blender_not_running")) co_return guard_refusal(reply);
    }
    now = platform::async::now();
    if (now >= deadline) co_return guard_refusal(adm.issue("managed_owner_unobservable"));
    // Cut to the time left: with 100 ms remaining it sleeps 100 ms, not 250.
    auto pause = std::min<platform::async::Duration>(deadline - now, std::chrono::milliseconds(250));
    co_await platform::async::sleep(pause);
  }
}

}  // namespace

awaitable<std::optional<BlenderResponse>> managed_legacy_guard(BlenderConnectionState& state) {
  auto outcome = co_await before_legacy(state);
  // Published even after a refusal, because reconcile or a liveness probe may have dropped the
  // reservation on the way.
  publish_managed_ownership(state);
  co_return outcome;
}

// --- Actions -----------------------------------------------------------------------

std::optional<ManagedAction> parse_managed_action(std::string_view body) {
  auto parsed =
      strict_json::parse(body, {"action", "key", "command_type", "digest", "ticket", "command_json", "timeout_ms"});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& v = *parsed;
  const json* action = member(v, "action");
  if (action == nullptr || !action->is_string()) return std::nullopt;
  const std::string& name = action->get_ref<const std::string&>();
  auto exactly = [&](std::initializer_list<const char*> names) {
    // The extra one is "action" itself. A status body must have exactly two members, so an
    // unexpected one is refused rather than ignored.
    if (v.size() != names.size() + 1) return false;
    for (const char* n : names) {
      const json* m = member(v, n);
      if (m == nullptr) return false;
      // The timeout must be an unsigned integer, which rules out -5 and 1.5; the other members
      // must be strings.
      if (std::string_view(n) == "timeout_ms" ? !m->is_number_unsigned() : !m->is_string()) return false;
    }
    return true;
  };
  // Called only after exactly() has accepted the same names, so the lookup and the conversion
  // cannot throw.
  auto s = [&](const char* n) { return v.at(n).get<std::string>(); };
  if (name == "health" && exactly({})) return HealthAction{};
  if (name == "reserve" && exactly({"key", "command_type", "digest"})) {
    return ReserveAction{s("key"), s("command_type"), s("digest")};
  }
  if (name == "submit" && exactly({"ticket", "command_json", "digest"})) {
    return SubmitAction{s("ticket"), s("command_json"), s("digest")};
  }
  if (name == "status" && exactly({"ticket"})) return StatusAction{s("ticket")};
  if (name == "result" && exactly({"ticket"})) return ResultAction{s("ticket")};
  if (name == "wait" && exactly({"ticket", "timeout_ms"})) {
    return WaitAction{s("ticket"), v.at("timeout_ms").get<std::uint64_t>()};
  }
  return std::nullopt;
}

namespace {

awaitable<json> action_health(BlenderConnectionState& state) {
  ManagedAdmission& adm = *state.admission;
  auto op10 = adm.health(adm.transport(state.config));
  auto outcome = co_await std::move(op10);
  if (auto* h = std::get_if<ManagedHealth>(&outcome)) co_return std::move(h->reply);
  if (std::holds_alternative<LegacyBridge>(outcome)) {
    // A legacy bridge is a valid answer to a health question, so it is reported as a success
    // without capabilities rather than as an error.
    co_return json::parse(R"({"status":"success","result":{"managed":false,"op":"health","capabilities":[]}})");
  }
  co_return std::move(std::get<json>(outcome));
}

awaitable<json> action_reserve(BlenderConnectionState& state, ReserveAction a) {
  ManagedAdmission& adm = *state.admission;
  mt::ControlRequest req = mt::Reserve{a.key, a.command_type, a.digest};
  if (!mt::valid(req)) co_return ManagedAdmission::error("bad_request");
  // Another key must first clear the old reservation. The same key with another type or digest is
  // a conflict. The same key and content with a ticket gives the status, and without a ticket
  // falls through to send the reserve again.
  if (adm.reservation) {
    if (adm.reservation->key != a.key) {
      auto op11 = adm.reconcile(adm.transport(state.config));
      auto refused = co_await std::move(op11);
      if (refused) co_return std::move(*refused);
    } else if (adm.reservation->command_type != a.command_type || adm.reservation->digest != a.digest) {
      co_return ManagedAdmission::error("key_conflict");
    } else if (adm.reservation->ticket) {
      auto op12 = adm.observe_reserved(adm.transport(state.config), *adm.reservation->ticket);
      co_return co_await std::move(op12);
    }
  }
  auto op13 = adm.health(adm.transport(state.config));
  auto outcome = co_await std::move(op13);
  if (std::holds_alternative<LegacyBridge>(outcome))
    co_return ManagedAdmission::error("managed_operations_unsupported");
  if (auto* reply = std::get_if<json>(&outcome)) co_return std::move(*reply);
  const auto& h = std::get<ManagedHealth>(outcome);
  // Tested again because the health check may have dropped the reservation on finding the owner
  // gone. The active count is checked only for a new reservation: on a retry, the active operation
  // may be our own.
  if (!adm.reservation) {
    if (h.active_count != 0) co_return adm.refuse();
    // Stored before sending, so that if the reply is lost the key is still known and a repeat
    // continues this reservation.
    adm.reservation = Reservation{std::nullopt, a.key, a.command_type, a.digest, std::nullopt, false};
  }
  auto op14 = adm.send_reserve(adm.transport(state.config), std::move(req));
  co_return co_await std::move(op14);
}

awaitable<json> action_submit(BlenderConnectionState& state, SubmitAction a) {
  ManagedAdmission& adm = *state.admission;
  auto ticket = ManagedTicket::parse(a.ticket);
  if (!ticket) co_return ManagedAdmission::error("bad_request");
  if (!adm.reservation) co_return ManagedAdmission::error("managed_reservation_missing");
  // A reservation that has no ticket yet also fails this comparison.
  if (adm.reservation->ticket != *ticket || adm.reservation->digest != a.digest) {
    co_return ManagedAdmission::error("managed_reservation_mismatch");
  }
  auto command = types::BlenderCommand::parse(a.command_json);
  // The command text is parsed so that what is submitted has the type that was reserved.
  if (!command || command->type != adm.reservation->command_type) {
    co_return ManagedAdmission::error("managed_reservation_mismatch");
  }
  mt::ControlRequest req = mt::Submit{*ticket, a.command_json, a.digest};
  if (!mt::valid(req)) co_return ManagedAdmission::error("bad_request");
  auto op15 = mt::request(adm.transport(state.config), std::move(req));
  auto r = co_await std::move(op15);
  // The reservation is kept, since the command may have reached Blender; its fate is learned later
  // through status or result.
  if (!r) co_return adm.issue("managed_operation_uncertain");
  adm.release_if_fenced(*ticket, r->reply);
  co_return std::move(r->reply);
}

// Last step of both locked handlers. It publishes after failures too, as a probe or a terminal
// reply may have changed the reservation.
void finish(BlenderConnectionState& state, const json& reply) {
  if (status_is(reply, "success")) state.admission->clear_owned_note();
  publish_managed_ownership(state);
}

}  // namespace

awaitable<json> handle_managed(BlenderConnectionState& state, ManagedAction action) {
  ManagedAdmission& adm = *state.admission;
  json reply;
  if (!adm.enabled) {
    reply = ManagedAdmission::error("managed_operations_disabled");
  } else if (std::holds_alternative<HealthAction>(action)) {
    reply = co_await action_health(state);
  } else if (auto* r = std::get_if<ReserveAction>(&action)) {
    auto op16 = action_reserve(state, std::move(*r));
    reply = co_await std::move(op16);
  } else if (auto* s = std::get_if<SubmitAction>(&action)) {
    auto op17 = action_submit(state, std::move(*s));
    reply = co_await std::move(op17);
  } else if (auto* st = std::get_if<StatusAction>(&action)) {
    auto op18 = adm.observe(adm.transport(state.config), st->ticket, false);
    reply = co_await std::move(op18);
  } else if (auto* res = std::get_if<ResultAction>(&action)) {
    auto op19 = adm.observe(adm.transport(state.config), res->ticket, true);
    reply = co_await std::move(op19);
  } else {
    // Wait is run by the route without the lock (handle_wait).
    reply = ManagedAdmission::error("bad_request");
  }
  finish(state, reply);
  co_return reply;
}

// Takes everything by value, because it runs without the connection lock and must not reach into
// the admission.
awaitable<json> handle_wait(BlenderConfig config, bool enabled, WaitAction action) {
  if (!enabled) co_return ManagedAdmission::error("managed_operations_disabled");
  auto ticket = ManagedTicket::parse(action.ticket);
  // The default ticket only lets the request be built; the next line rejects an unparsed ticket
  // before anything is sent.
  mt::ControlRequest req = mt::Wait{ticket.value_or(ManagedTicket{}), action.timeout_ms};
  if (!ticket || !mt::valid(req)) co_return ManagedAdmission::error("bad_request");
  ManagedTransport t;
  t.config = std::move(config);
  // Lets the bridge finish its own wait before the transport gives up: a timeout_ms of 5000 gives
  // a limit of 7 s.
  t.timeout = kActionTimeout + std::chrono::milliseconds(action.timeout_ms);
  t.expected_instance = ticket->instance;
  auto op20 = mt::request(t, std::move(req));
  auto r = co_await std::move(op20);
  if (!r) {
    // Logged as information only: a failed wait says nothing about the operation, which can still
    // be asked about by its ticket.
    log::info(kLogTarget, "[blender-managed] managed_wait_unavailable ({})", mt::failure_name(r.error().failure));
    co_return ManagedAdmission::error("managed_wait_unavailable");
  }
  co_return std::move(r->reply);
}

namespace {

awaitable<json> plugin_reserve(BlenderConnectionState& state, PluginReserveAction a) {
  ManagedAdmission& adm = *state.admission;
  // A prepared call must belong to the plugin id and public digest named in the request, or the
  // reservation would stand for something else.
  if (a.prepared && !a.prepared->matches(a.plugin_id, a.public_digest))
    co_return ManagedAdmission::error("bad_request");
  if (adm.reservation && adm.reservation->key != a.key) {
    auto op21 = adm.reconcile(adm.transport(state.config));
    auto refused = co_await std::move(op21);
    if (refused) co_return std::move(*refused);
  }
  // Reconciling has cleared any reservation with another key, so what remains here is a repeat of
  // the same key.
  if (adm.reservation) {
    if (!adm.reservation->plugin || !adm.reservation->plugin->matches(a.plugin_id, a.public_digest)) {
      co_return ManagedAdmission::error("key_conflict");
    }
    if (adm.reservation->ticket) {
      auto op22 = adm.observe_reserved(adm.transport(state.config), *adm.reservation->ticket);
      co_return co_await std::move(op22);
    }
    // Resends from the stored call rather than the one in this request, so the bridge sees the
    // same reserve as the first time.
    auto op23 = adm.send_reserve(adm.transport(state.config), adm.reservation->plugin->reserve(a.key));
    co_return co_await std::move(op23);
  }
  // A request without a prepared call can only repeat a held reservation, and there is none here.
  if (!a.prepared) co_return ManagedAdmission::error("managed_reservation_missing");
  auto op24 = adm.health(adm.transport(state.config));
  auto outcome = co_await std::move(op24);
  if (std::holds_alternative<LegacyBridge>(outcome))
    co_return ManagedAdmission::error("managed_operations_unsupported");
  if (auto* reply = std::get_if<json>(&outcome)) co_return std::move(*reply);
  const auto& h = std::get<ManagedHealth>(outcome);
  if (!h.plugin_ops) co_return ManagedAdmission::error("managed_plugin_operations_unsupported");
  if (h.active_count != 0) co_return adm.refuse();
  // Stored before sending, as in action_reserve; the prepared call goes with it, because submit
  // and any resend are built from this copy.
  adm.reservation = Reservation{std::nullopt, a.key, "plugin_call", a.prepared->digest, *a.prepared, false};
  auto op25 = adm.send_reserve(adm.transport(state.config), a.prepared->reserve(a.key));
  co_return co_await std::move(op25);
}

awaitable<json> plugin_submit(BlenderConnectionState& state, std::string ticket_text) {
  ManagedAdmission& adm = *state.admission;
  auto ticket = ManagedTicket::parse(ticket_text);
  if (!ticket) co_return ManagedAdmission::error("bad_request");
  if (!adm.reservation) co_return ManagedAdmission::error("managed_reservation_missing");
  if (adm.reservation->ticket != *ticket || !adm.reservation->plugin) {
    co_return ManagedAdmission::error("managed_reservation_mismatch");
  }
  // The caller supplies only the ticket; command and digest come from the reservation. The
  // reference is used before the request suspends and not after, since the reservation may be
  // released later on.
  const PreparedPlugin& plugin = *adm.reservation->plugin;
  mt::ControlRequest req = mt::PluginSubmit{*ticket, plugin.command_json, plugin.digest};
  auto op26 = mt::request(adm.transport(state.config), std::move(req));
  auto r = co_await std::move(op26);
  if (!r) {
    // Gets its own code, without the "unknown" outcome used for other transport failures.
    if (r.error().failure == ControlFailure::PeerUntrusted) {
      log::warn(kLogTarget, "[blender-managed] bridge_peer_untrusted: the bridge peer is not a process of this user");
      logging::sentry_init::capture_handled_warning("blender_managed_operation", "bridge_peer_untrusted", std::nullopt);
      co_return ManagedAdmission::error("bridge_peer_untrusted");
    }
    co_return adm.issue("managed_operation_uncertain");
  }
  adm.release_if_fenced(*ticket, r->reply);
  co_return std::move(r->reply);
}

}  // namespace

awaitable<json> handle_managed_plugin(BlenderConnectionState& state, ManagedPluginAction action) {
  ManagedAdmission& adm = *state.admission;
  json reply;
  if (!adm.enabled) {
    reply = ManagedAdmission::error("managed_operations_disabled");
  } else if (auto* r = std::get_if<PluginReserveAction>(&action)) {
    auto op27 = plugin_reserve(state, std::move(*r));
    reply = co_await std::move(op27);
  } else {
    auto& t = std::get<PluginTicketAction>(action);
    if (t.kind == PluginTicketAction::Kind::submit) {
      auto op28 = plugin_submit(state, t.ticket);
      reply = co_await std::move(op28);
    } else {
      // Status and result share this path and differ only in the flag.
      auto observed =
          adm.observe_plugin(adm.transport(state.config), t.ticket, t.kind == PluginTicketAction::Kind::result);
      reply = co_await std::move(observed);
    }
  }
  finish(state, reply);
  co_return reply;
}

// Repeats the checks of action_submit without sending anything. An owned reservation is turned
// down, so a repeated submit is not recorded a second time.
bool accept_submit(BlenderConnectionState& state, const SubmitAction& a) {
  ManagedAdmission& adm = *state.admission;
  auto ticket = ManagedTicket::parse(a.ticket);
  if (!ticket) return false;
  mt::ControlRequest req = mt::Submit{*ticket, a.command_json, a.digest};
  if (!mt::valid(req) || !adm.reservation || adm.reservation->ticket != *ticket ||
      adm.reservation->digest != a.digest || adm.reservation->owned) {
    return false;
  }
  auto command = types::BlenderCommand::parse(a.command_json);
  if (!command || command->type != adm.reservation->command_type) return false;
  // Stays set even if the submit then fails in transport, because the command may have arrived; it
  // goes away with the reservation.
  adm.reservation->owned = true;
  publish_managed_ownership(state);
  return true;
}

// No command check is needed, as the command is held in the reservation and not supplied by the
// caller.
bool accept_plugin_submit(BlenderConnectionState& state, std::string_view ticket_text) {
  ManagedAdmission& adm = *state.admission;
  auto ticket = ManagedTicket::parse(ticket_text);
  if (!ticket || !adm.reservation || adm.reservation->ticket != *ticket || !adm.reservation->plugin ||
      adm.reservation->owned) {
    return false;
  }
  adm.reservation->owned = true;
  publish_managed_ownership(state);
  return true;
}

}  // namespace app_lib::core::blender::managed_admission
