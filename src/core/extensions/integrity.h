#pragma once
// The trust root, expected manifest, verification and repair of the
// coding-agent web extension "@quorrel/rarur-agent", the integrity diagnostic
// they report through, and the process-wide list of published extensions:
//
//   auto archive = integrity::trusted_rarur_archive(pre_install_folder);
//   auto outcome = integrity::verify_or_repair(extensions_folder, *archive);
//   if (!outcome) withhold(outcome.error());
//
// The installed copy is never trusted on its own: every decision to offer it
// rests on an entry-by-entry, byte-by-byte comparison with the manifest built
// from the authenticated archive bytes; the marker file is only a hint.
// Store code never follows symbolic links and touches only names it knows.
//
// Shared state: `active_extensions()` is a reader-writer lock around the
// published list; `rarur_url_allowed()` is a lone atomic flag. Neither is
// held while the other is taken, except that a publication sets the flag
// while still holding the list's write lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/extensions/promotion.h"
#include "src/core/logging/sentry_init_reports.h"

namespace app_lib::core::extensions::integrity {

inline constexpr std::string_view kRarurPackageName = "@quorrel/rarur-agent";
inline constexpr std::string_view kRarurArchiveName = "quorrel-rarur-agent-0.0.1.tgz";
inline constexpr std::uint64_t kMaxArchiveBytes = 67'108'864;
inline constexpr std::string_view kMarkerName = ".tgz_fingerprint";
inline constexpr std::string_view kDefaultEntryFile = "index.js";

// The digest the build compiled in for the shipped archive.
std::string_view pinned_archive_digest();

enum class IntegrityReason : std::uint8_t {
  missing_bundle,
  bundle_digest_mismatch,
  archive_read,
  unsafe_entry,
  duplicate_path,
  case_collision,
  invalid_package_manifest,
  wrong_package,
  missing_file,
  missing_directory,
  modified_file,
  unexpected_file,
  unexpected_directory,
  type_changed,
  io,
};
std::string_view as_str(IntegrityReason reason);

enum class TrustRootStage : std::uint8_t {
  resource_dir,
  compiled_anchor,
  archive_root,
  archive_file,
  archive_authentication,
  archive_contents,
  bundled_extension_scan,
  not_applicable,
  unknown,
};
std::string_view as_str(TrustRootStage stage);

struct IntegrityError {
  std::size_t expected_entry_count = 0;
  std::size_t observed_entry_count = 0;
  std::optional<promotion::PromotionDiagnostic> promotion;
  TrustRootStage stage = TrustRootStage::unknown;
  IntegrityReason reason = IntegrityReason::io;
};

// Every fallible step answers this.
template <class T>
using Checked = std::expected<T, IntegrityError>;

// Exactly 64 characters of 0-9 and a-f.
bool valid_anchor_digest(std::string_view text);

// An owned descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Gives the descriptor up unclosed, for a caller that closes it itself.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens for reading, refusing a symbolic link as the last component; the
// error is the errno.
std::expected<Fd, int> open_no_follow(const std::filesystem::path& path);
struct OpenedFile {
  Fd fd;
  std::uint64_t size = 0;
};
// A regular file with exactly one hard link, else unsafe_entry; open and
// metadata failures give io.
Checked<OpenedFile> open_regular_single_link(const std::filesystem::path& path);

// Components joined with "/": "." dropped; "..", a root or invalid UTF-8 give
// unsafe_entry; with `strip_package` a first "package" component goes.
Checked<std::string> normalize_path(std::string_view path, bool strip_package);

struct EntryProof {
  bool directory = false;
  std::array<unsigned char, 32> digest{};
  std::uint64_t size = 0;
  bool operator==(const EntryProof&) const = default;
};

// Paths seen so far and lower-case form → first path with it.
struct PathBook {
  std::set<std::string> seen;
  std::map<std::string, std::string> case_map;
};
Checked<void> record_normalized_path(const std::string& path, PathBook& book);
Checked<void> insert_expected_directory(const std::string& path, std::map<std::string, EntryProof>& entries,
                                        PathBook& book);

struct TrustedArchive {
  std::filesystem::path path;
  std::string fingerprint;  // "sha256:" + 64 hex
  std::string bytes;
};

struct ExpectedManifest {
  std::string main;
  std::string description;
  std::string version;
  std::string product_name;
  std::map<std::string, EntryProof> entries;
};

// The compiled name and digest an authentication checks against; tests give
// their own.
struct TrustAnchor {
  std::string archive_name = std::string(kRarurArchiveName);
  std::string digest = std::string(pinned_archive_digest());
};

Checked<TrustedArchive> trusted_rarur_archive(const std::filesystem::path& folder, const TrustAnchor& anchor = {});
Checked<ExpectedManifest> build_trusted_manifest(std::string_view bytes);

// --- Verification and repair ------------------------------------------------------

using MarkerState = logging::sentry_init::ExtensionIntegrityMarkerState;

MarkerState marker_state(const std::filesystem::path& folder, std::string_view expected);
Checked<void> write_marker_atomically(const std::filesystem::path& folder, std::string_view text);

struct Counts {
  std::size_t expected = 0;
  std::size_t observed = 0;
};
Checked<Counts> verify_installed_tree(const std::filesystem::path& root, const ExpectedManifest& manifest);
Checked<Counts> verify_managed_extension_tree(const std::filesystem::path& extensions,
                                              const std::filesystem::path& installed, const ExpectedManifest& manifest);

struct Verified {
  ExpectedManifest manifest;
  Counts counts;
};
// Proves the installed copy below `extensions` against `archive`, quarantining
// and replacing a differing one; the error is the withhold.
Checked<Verified> verify_or_repair(const std::filesystem::path& extensions, const TrustedArchive& archive);

// --- Diagnostic -------------------------------------------------------------------

enum class IntegrityFailure : std::uint8_t {
  verify_trust_root,
  verify_installed,
  verify_before_return,
  marker_publication,
  quarantine,
  unpack,
  staging_validation,
  promote,
  post_publish_validation,
  registry_publication,
};
std::string_view as_str(IntegrityFailure failure);
enum class IntegrityAction : std::uint8_t { withhold, quarantine_and_repair, continue_verified };
std::string_view as_str(IntegrityAction action);
enum class RepairOutcome : std::uint8_t { pending, failed, degraded, succeeded, not_attempted };
std::string_view as_str(RepairOutcome outcome);

void capture_event(IntegrityFailure failure, const IntegrityError& error, IntegrityAction action,
                   bool exact_manifest_proof, MarkerState marker, RepairOutcome outcome);
// capture_event(failure, error, withhold, no proof, marker, failed); answers `error`.
IntegrityError stage_failure(IntegrityFailure failure, IntegrityError error, MarkerState marker);

// --- Published list ---------------------------------------------------------------

struct ActiveExtensions {
  std::shared_mutex mu;
  std::optional<std::vector<nlohmann::json>> list;  // protected by mu; absent until a publication succeeds
};
ActiveExtensions& active_extensions();
std::atomic<bool>& rarur_url_allowed();

}  // namespace app_lib::core::extensions::integrity
