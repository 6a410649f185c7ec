#pragma once
// Turn admission: the service admits each model call of a registered turn
// under a treatment profile in the current period, or denies it, and says so
// in receipts (an HTTP header, a JSON denial body, WebSocket frames). The relay
// keeps one admission context per registered turn in a process-wide registry,
// checks every receipt against strict formats and against what it recorded
// before, and poisons the turn at the first inconsistency.
//
//   RegisteredTurnContext ctx{"turn-1"};            // the turn was registered by a command
//   inspect_final_http_admission_header(&ctx, response.status, response.headers);
//   auto fresh = ctx.transport_snapshot();           // armed recovery period, if any
//
// The registry is one mutex around the map, taken once per operation for a
// short in-memory section, never across a suspension point. An operation that
// fails while holding it leaves the registry unusable for the rest of the
// process (C++ mutexes carry no such mark, so the registry keeps its own), and
// every later operation takes its branch for an unusable registry.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "platform/async/time.h"
#include "src/core/http/http_client.h"

namespace app_lib::core::server::turn_admission {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::turn_admission";
inline constexpr std::size_t kRegistryCapacity = 64;
inline constexpr std::size_t kMaxReceiptBytes = 65536;
// A full registry makes room by dropping the least recently touched entry idle
// at least this long (as long as a turn trace lives), so finished turns cannot
// hold every place until the process ends.
inline constexpr platform::async::Duration kIdleEviction = std::chrono::minutes(30);
inline constexpr std::string_view kAdmissionHeader = "x-quorrel-turn-admission";
inline constexpr std::string_view kProofHeader = "x-quorrel-turn-admission-proof";

// 1 to 128 bytes; first an ASCII letter or digit; then letters, digits, "-", ".", "/", ":", "_".
bool is_valid_turn_id(std::string_view text);

// A calendar date of the proleptic Gregorian calendar.
struct Period {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const Period&) const = default;
};
// "YYYY-MM-DD", a real date, year not 0000; else "invalid turn admission period".
std::expected<Period, std::string> parse_period(std::string_view text);

enum class AdmissionProfile : std::uint8_t { legacy, orvex_high_v1, orvex62_high_v1 };
enum class DenialProfile : std::uint8_t { legacy, orvex_high_v1, orvex62_high_v1, unknown };
enum class AdmissionDecision : std::uint8_t { reserved, continued };
enum class DenialReason : std::uint8_t {
  profile_request_required,
  profile_request_mismatch,
  protected_model_without_profile,
  unknown_profile
};
enum class AdmissionSite : std::uint8_t { fresh, released, frozen, unbound };
enum class AdmissionRollback : std::uint8_t { fresh_row_only, none };

std::string_view as_str(AdmissionProfile v);
std::string_view as_str(DenialProfile v);
std::string_view as_str(AdmissionDecision v);
std::string_view as_str(DenialReason v);
std::string_view as_str(AdmissionSite v);
std::string_view as_str(AdmissionRollback v);

// Exactly "version", "kind" ("admitted"), "period_start", "profile",
// "decision", "model_call_index", "reservation_generation"; nothing else,
// nothing twice.
struct AdmissionReceipt {
  Period period_start;
  AdmissionProfile profile = AdmissionProfile::legacy;
  AdmissionDecision decision = AdmissionDecision::reserved;
  std::uint64_t model_call_index = 0;
  std::uint64_t reservation_generation = 0;

  static std::expected<AdmissionReceipt, std::string> parse(std::string_view json_text);
  static std::expected<AdmissionReceipt, std::string> from_json(const nlohmann::json& value);
};

// Exactly "version", "kind" ("denied"), "period_start", "profile", "reason",
// "site", "rollback". Kept compact: version and kind are not kept.
struct TreatmentDenialReceipt {
  Period period_start;
  DenialProfile profile = DenialProfile::unknown;
  DenialReason reason = DenialReason::unknown_profile;
  AdmissionSite site = AdmissionSite::unbound;
  AdmissionRollback rollback = AdmissionRollback::none;
  bool operator==(const TreatmentDenialReceipt&) const = default;

  static std::expected<TreatmentDenialReceipt, std::string> parse(std::string_view json_text);
  static std::expected<TreatmentDenialReceipt, std::string> from_json(const nlohmann::json& value);
  // Whether the denial fits the refusal it came with (status and error code).
  bool valid_for(std::uint16_t status, std::string_view error_code) const;
};

bool is_recovery_mismatch_pair(DenialProfile profile, DenialReason reason);

// --- The registry --------------------------------------------------------------------

struct RegistryEntry {
  std::optional<TreatmentDenialReceipt> denial;  // the first denial recorded
  std::optional<Period> period;                  // of the first receipt or denial
  std::optional<Period> fresh_period;            // armed recovery
  bool admitted = false;
  bool poisoned = false;
  bool denial_taken = false;
  bool recovery_attempted = false;
  platform::async::TimePoint touched_at;  // last operation on the entry

  bool pristine() const;
};

class TurnAdmissionRegistry {
 public:
  using Map = std::unordered_map<std::string, RegistryEntry>;

  // Runs `f(Map&)` under the lock; none when the registry is unusable. A
  // failure inside `f` makes it unusable from then on.
  template <typename F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<Map&>()))> {
    std::lock_guard lock(mu_);
    if (unusable_) return std::nullopt;
    try {
      fail_if_asked();
      return f(entries_);
    } catch (...) {
      unusable_ = true;
      return std::nullopt;
    }
  }

  // Test seams.
  void fail_next_operation();
  void reset();

 private:
  void fail_if_asked();

  std::mutex mu_;
  bool unusable_ = false;   // guarded by mu_; never cleared outside tests
  bool fail_next_ = false;  // guarded by mu_
  Map entries_;             // guarded by mu_
};

// The process-wide registry, created on first use.
TurnAdmissionRegistry& registry();

enum class RecordOutcome { recorded, conflict, not_recorded };
enum class SnapshotError { registry_unavailable, turn_not_registered };

// The admission context a relay request carries for a registered turn.
class RegisteredTurnContext {
 public:
  explicit RegisteredTurnContext(std::string turn_id) : turn_id_(std::move(turn_id)) {}
  const std::string& turn_id() const { return turn_id_; }

  // The armed fresh period (none when no recovery is armed).
  std::expected<std::optional<Period>, SnapshotError> transport_snapshot() const;
  RecordOutcome record_admitted(const Period& period) const;
  RecordOutcome record_denied(const TreatmentDenialReceipt& denial) const;
  void poison() const;

 private:
  std::string turn_id_;
};

// An outcome other than recorded poisons the context and reports `stage` ("http").
void report_record_outcome(const RegisteredTurnContext& context, RecordOutcome outcome, std::string_view stage);

// Checks the admission header of a relayed call's final HTTP answer. Never
// changes the answer.
void inspect_final_http_admission_header(const RegisteredTurnContext* context, long status,
                                         std::span<const ::app_lib::core::http::Header> headers);

// Stages of protocol failures and their transports ("http", "ipc", "ws").
void report_protocol_failure(std::string_view stage, std::string_view transport);

// --- WebSocket proof and envelopes ------------------------------------------------------

// The proof the service's handshake answer carries: 64 lower-case hex digits,
// kept as text.
class AdmissionProof {
 public:
  static std::optional<AdmissionProof> parse(std::string_view value);
  // Exactly one header of that name, and a valid proof.
  static std::optional<AdmissionProof> from_headers(std::span<const ::app_lib::core::http::Header> headers);

  // Constant time over the 64 bytes.
  bool equals(std::string_view candidate) const;
  // Plainly, or with characters written as JSON "\uXXXX" escapes.
  bool occurs_in_payload(std::string_view payload) const;
  std::string_view text() const { return text_; }

 private:
  explicit AdmissionProof(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

bool byte_slice_contains(std::string_view haystack, std::string_view needle);

struct AdmissionControlEnvelope {
  std::string type;  // "quorrel.turn_admission"
  AdmissionReceipt turn_admission;
  std::string proof;
  static std::expected<AdmissionControlEnvelope, std::string> parse(std::string_view json_text);
};

struct WsErrorFields {
  std::optional<std::string> error_code;
  std::optional<DenialProfile> profile;
  std::optional<DenialReason> reason;
};

struct WsDenialEnvelope {
  std::string type;
  std::uint16_t status = 0;
  WsErrorFields error;
  TreatmentDenialReceipt turn_admission;
  std::string proof;
  static std::expected<WsDenialEnvelope, std::string> parse(std::string_view json_text);
};

struct WsTopLevelProbe {
  std::optional<std::string> type;
  std::optional<std::string> proof;
  static std::expected<WsTopLevelProbe, std::string> parse(std::string_view json_text);
};

// The JSON error body of a refused HTTP call: an object whose "error_code",
// "profile" and "reason" are text where present; any of those four fields (or
// a receipt field) given twice refuses it. Other members are not looked into.
std::expected<nlohmann::json, std::string> parse_http_denial_body(std::string_view json_text);

}  // namespace app_lib::core::server::turn_admission
