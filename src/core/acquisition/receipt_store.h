#pragma once
// The installer's attribution receipt on its way to the service: taken over
// from the installer's hand-off file into a durable pending record, sent with
// the installation log upload, and cleared once the service has answered for
// good (or 30 days after it was taken over).
//
//   auto root = receipt_store::receipt_root();
//   auto publication = receipt_store::publish(root, app_version, now);   // under the publication lock
//   if (publication.record) body["acquisition_receipt"] = publication.record->receipt.text();
//
// Every file and folder has a fixed name, type and size limit; links are never
// followed, neither when reading nor when deleting; anything unexpected is a
// failure code, never a guess. The store logs nothing: its caller reports the
// codes. Several processes may publish at once: publication runs under an
// exclusive lock on "pending-receipt-publication-v1.lock", the record appears
// only by renaming a verified staging folder, and attempt markers are claimed
// with create-new semantics.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::acquisition::receipt_store {

enum class PendingFailure : std::uint8_t {
  installer_handoff_invalid = 0,
  pending_state_corrupt = 1,
  artifact_version_invalid = 2,
  pending_state_io_failed = 3,
  pending_serialization_failed = 4,
  handoff_cleanup_failed = 5,
  pending_expiry_cleanup_failed = 6,
  pending_clear_failed = 7,
};
std::string_view as_str(PendingFailure failure);

template <class T>
using Stored = std::expected<T, PendingFailure>;

inline constexpr std::uint64_t kMaxAgeSeconds = 2'592'000;   // 30 days
inline constexpr std::uint64_t kInitialWindowSeconds = 900;  // markers are claimed within it
inline constexpr int kMaxAttempts = 8;

// 1 to 1,024 ASCII bytes without control characters.
class OpaqueReceipt {
 public:
  static bool is_valid(std::string_view text);
  static std::optional<OpaqueReceipt> parse(std::string_view text);
  // From its base64url form (no padding, 1 to 1,366 characters); the error is
  // the reader's message.
  static std::expected<OpaqueReceipt, std::string> from_encoded(std::string_view encoded);

  const std::string& text() const { return text_; }
  std::string encoded() const;
  bool operator==(const OpaqueReceipt&) const = default;

 private:
  explicit OpaqueReceipt(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct PendingRecord {
  std::uint8_t schema_version = 1;
  OpaqueReceipt receipt;
  std::string original_artifact_version;
  std::uint64_t consumed_at_unix_seconds = 0;
  bool operator==(const PendingRecord&) const = default;
};

// 1 to 11 ASCII bytes "a.b.c", each part 1 to 3 digits without a leading zero.
bool valid_artifact_version(std::string_view version);

// The compact JSON of a record, members in their fixed order.
std::string serialize(const PendingRecord& record);
// A "state.json" text: an object with exactly the four members (or an array of
// the four values), all rules checked.
std::optional<PendingRecord> parse_record(std::string_view text);

std::filesystem::path pending_path(const std::filesystem::path& root);
std::filesystem::path staging_path(const std::filesystem::path& root);
std::filesystem::path handoff_path(const std::filesystem::path& root);
std::string attempt_marker_name(int attempt);  // "initial-attempt-01" … "-08"

enum class RootState : std::uint8_t { absent, present };
Stored<RootState> validate_root_if_present(const std::filesystem::path& root);
Stored<void> validate_directory(const std::filesystem::path& folder);
Stored<void> validate_marker(const std::filesystem::path& marker);
Stored<PendingRecord> read_record_directory(const std::filesystem::path& folder, bool markers_allowed);
Stored<std::optional<PendingRecord>> load_pending(const std::filesystem::path& root);
Stored<void> remove_handoff_if_present(const std::filesystem::path& root);
enum class CleanupTarget : std::uint8_t { Pending, Staging };
Stored<void> cleanup_known_path(const std::filesystem::path& root, CleanupTarget target);
Stored<void> terminal_clear(const std::filesystem::path& root);

// --- The log upload's side --------------------------------------------------------

// What one upload run found: the record to send (if any) and the codes to report.
struct Publication {
  std::optional<PendingRecord> record;
  std::vector<PendingFailure> failures;
};
// Steps 1 to 7: under the publication lock, the pending record, or a new one
// taken over from the hand-off file.
Publication publish(const std::filesystem::path& root, std::string_view app_version, std::uint64_t now_unix_seconds);

// Step 8: whether this send carries the receipt. Within the first 900 s each
// send claims the lowest free attempt marker (none left: not sent); after that
// only the first send of an upload run carries it.
Stored<bool> claim_send(const std::filesystem::path& root, const PendingRecord& record, std::uint64_t now_unix_seconds,
                        bool first_send_of_run);

// Step 9: the service's "X-Acquisition-Receipt-Status" answer to a 204.
enum class ServiceAnswer : std::uint8_t { final, retry, unrecognised };
ServiceAnswer classify_answer(int status, const std::optional<std::string>& header);
// Clears the record after a final answer.
Stored<void> settle(const std::filesystem::path& root, ServiceAnswer answer);

// QUORREL_ACQUISITION_ROOT, else the data home's "com.quorrel.app/acquisition".
std::filesystem::path receipt_root();

}  // namespace app_lib::core::acquisition::receipt_store
