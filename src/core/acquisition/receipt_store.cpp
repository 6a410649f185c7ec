/*
 * Moves a receipt from the installer's hand-off file into a pending folder, then counts its sends
 * and finally deletes it. publish takes the lock file and looks for a pending record; only without
 * one does it read the hand-off, fill a staging folder and rename that into place. claim_send
 * later creates marker files inside the pending folder without the lock, and settle clears folder
 * and hand-off. All state lives on disk, so names, types and sizes are checked anew. A leftover
 * folder that reads as pending_state_corrupt is put up for deletion; on pending_state_io_failed it
 * is left alone.
 */
#include "src/core/acquisition/receipt_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/facts.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::acquisition::receipt_store {

namespace fs = std::filesystem;
using json = nlohmann::json;
using F = PendingFailure;

namespace {

constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kEverInstalled = "ever_installed_v1";
constexpr std::string_view kHandoff = "installer_receipt_handoff_v1";
constexpr std::string_view kPending = "pending-receipt-v1";
constexpr std::string_view kStaging = "pending-receipt-staging-v1";
constexpr std::string_view kLockName = "pending-receipt-publication-v1.lock";
constexpr std::string_view kState = "state.json";
constexpr std::size_t kMaxReceiptBytes = 1024;
// Unpadded base64 of kMaxReceiptBytes: 1,024 bytes are 341 groups of three, giving 1,364
// characters, and the one byte left over needs 2 more, so 1,366. Change both limits together.
constexpr std::size_t kMaxEncodedChars = 1366;
constexpr std::size_t kMaxStateBytes = 2048;

// Gives a bare code that converts to any Stored<T>, so one helper serves functions with different
// result types.
std::unexpected<F> fail(F f) { return std::unexpected(f); }

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so a number is closed
// once; closing it twice could hit a descriptor opened elsewhere in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the number to the caller, who must close it. Used where the result of close matters,
  // because the destructor drops that result.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Uses lstat, so a link is reported as a link and fails the S_ISREG and S_ISDIR checks of the
// callers. The error is the raw errno, which lets them tell ENOENT from real trouble.
std::expected<struct stat, int> query(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// Opens read-only, refusing a final link (ELOOP: "symlink is not allowed").
std::expected<Fd, int> open_read_only_no_follow(const fs::path& p) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the caller's fstat then
  // refuses it by type. O_NOFOLLOW guards the last path component only, so parent folders need
  // their own check.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Up to `max` names of a folder (never through a link); 3 on errors, 1 on a
// name that is not UTF-8.
Stored<std::vector<std::string>> list_names(const fs::path& folder, std::size_t max) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(F::pending_state_io_failed);
  // On success the stream owns the descriptor and closedir closes it; on failure it still belongs
  // to this function, hence the separate close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return fail(F::pending_state_io_failed);
  }
  std::vector<std::string> names;
  Stored<std::vector<std::string>> out = names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) out = fail(F::pending_state_io_failed);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!utf8::valid(name)) {
      // Replaces the list with an error, after which the list must not be touched, so the loop
      // ends at once.
      out = fail(F::pending_state_corrupt);
      break;
    }
    out->push_back(std::string(name));
    // Stopping at max bounds the work in a huge folder. Callers ask for one name more than they
    // allow and treat a full answer as too many.
    if (out->size() >= max) break;
  }
  ::closedir(dir);
  return out;
}

// Compares with the generated names instead of parsing digits, so "initial-attempt-01" to
// "initial-attempt-08" match while "initial-attempt-1" and "initial-attempt-09" do not.
bool is_marker_name(std::string_view name) {
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (name == attempt_marker_name(n)) return true;
  }
  return false;
}

// Returns at most limit bytes, with no sign that more follow. Callers pass their maximum plus one
// and compare the length with the size from fstat, so a file that grew or shrank in between is
// noticed.
Stored<std::string> read_limited(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(F::pending_state_io_failed);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A plain rename would silently replace an empty folder at the target. RENAME_NOREPLACE makes the
// kernel refuse any existing target, so a pending folder is never overwritten.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::string_view as_str(PendingFailure failure) {
  // Indexed by the numeric value of the enum, so the order here must follow PendingFailure and a
  // new code needs its text at the same position.
  static constexpr std::array<std::string_view, 8> kTexts = {"installer_handoff_invalid",     "pending_state_corrupt",
                                                             "artifact_version_invalid",      "pending_state_io_failed",
                                                             "pending_serialization_failed",  "handoff_cleanup_failed",
                                                             "pending_expiry_cleanup_failed", "pending_clear_failed"};
  return kTexts[static_cast<std::size_t>(failure)];
}

// --- Receipt and record ---------------------------------------------------------------

bool OpaqueReceipt::is_valid(std::string_view text) {
  // Bytes of 0x80 and above fail whichever way the platform signs char: as negative values they
  // are below 0x20, as positive ones they are not below 0x7f.
  return !text.empty() && text.size() <= kMaxReceiptBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::optional<OpaqueReceipt> OpaqueReceipt::parse(std::string_view text) {
  if (!is_valid(text)) return std::nullopt;
  return OpaqueReceipt(std::string(text));
}

// Checks run from cheap to specific and each has its own message: length, alphabet, decoding,
// UTF-8, then the receipt rules. "_w" decodes to 0xff and stops at the UTF-8 step, whereas "CQ"
// decodes to a tab and stops at the last one.
std::expected<OpaqueReceipt, std::string> OpaqueReceipt::from_encoded(std::string_view encoded) {
  if (encoded.empty() || encoded.size() > kMaxEncodedChars) {
    return std::unexpected(std::string("invalid encoded receipt length"));
  }
  // libsodium's decoder reads every byte of 0x80 or above as "_", so a text
  // it accepts need not be the receipt's own encoding: only the alphabet
  // itself is let through.
  const bool alphabet_only = std::all_of(encoded.begin(), encoded.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!alphabet_only) return std::unexpected(std::string("invalid encoded receipt"));
  // Four characters decode to three bytes, so a buffer as long as the input is always large
  // enough. It is cut to the real length after decoding.
  std::string bytes(encoded.size(), '\0');
  std::size_t length = 0;
  // Given an end pointer, the decoder can stop early and still report success, so the result
  // counts only if end reached the end of the text.
  const char* end = nullptr;
  // The no-padding variant refuses "=", "+", "/" and trailing bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), encoded.data(), encoded.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::unexpected(std::string("invalid encoded receipt"));
  }
  bytes.resize(length);
  if (!utf8::valid(bytes)) return std::unexpected(std::string("invalid encoded receipt bytes"));
  auto receipt = parse(bytes);
  if (!receipt) return std::unexpected(std::string("invalid decoded receipt"));
  return *receipt;
}

std::string OpaqueReceipt::encoded() const {
  const auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(text_.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text_.data()), text_.size(),
                    variant);
  // The length macro includes the terminating NUL that libsodium writes. Without this cut the NUL
  // would stay in the string and be escaped into the JSON.
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool valid_artifact_version(std::string_view version) {
  // Three parts of three digits and two dots make 11 characters, as in "999.999.999".
  if (version.empty() || version.size() > 11) return false;
  int parts = 0;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    // An empty part covers "1..2", a leading dot and also a trailing one: after "1.2." the rest is
    // empty and the loop runs once more to refuse it.
    if (part.empty() || part.size() > 3) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // A single "0" is a valid part; "01" is not, so a version has just one spelling.
    if (part.size() > 1 && part.front() == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts == 3;
}

// Written by hand because a nlohmann object sorts its members by name. dump adds quotes and
// escapes, and fmt prints the 8-bit schema version as a number, not a character.
std::string serialize(const PendingRecord& r) {
  return fmt::format(
      R"({{"schema_version":{},"receipt":{},"original_artifact_version":{},"consumed_at_unix_seconds":{}}})",
      r.schema_version, json(r.receipt.encoded()).dump(), json(r.original_artifact_version).dump(),
      r.consumed_at_unix_seconds);
}

// Accepts both shapes by mapping them to the same four positions, so the order of kMembers is also
// the order of the array form. The value rules after that are shared.
std::optional<PendingRecord> parse_record(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kMembers = {"schema_version", "receipt", "original_artifact_version",
                                                               "consumed_at_unix_seconds"};
  auto parsed = strict_json::parse(text, {kMembers[0], kMembers[1], kMembers[2], kMembers[3]});
  if (!parsed) return std::nullopt;
  // These point into parsed, which must stay alive and unchanged until the record is built.
  std::array<const json*, 4> values{};
  if (parsed->is_object()) {
    // Four members in total and all four names found leaves no room for an extra one.
    if (parsed->size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = parsed->find(std::string(kMembers[i]));
      if (it == parsed->end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (parsed->is_array() && parsed->size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) values[i] = &(*parsed)[i];
  } else {
    return std::nullopt;
  }
  const json& schema = *values[0];
  const json& consumed = *values[3];
  // The unsigned check refuses negative numbers and fractions such as 1.0 before get converts
  // them, which would otherwise pass as 1.
  if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1) return std::nullopt;
  if (!values[1]->is_string() || !values[2]->is_string() || !consumed.is_number_unsigned()) return std::nullopt;
  // Decoding goes through the full receipt check, so a record from disk meets the same rules as a
  // fresh hand-off.
  auto receipt = OpaqueReceipt::from_encoded(values[1]->get_ref<const std::string&>());
  if (!receipt) return std::nullopt;
  const std::string& version = values[2]->get_ref<const std::string&>();
  if (!valid_artifact_version(version) || consumed.get<std::uint64_t>() == 0) return std::nullopt;
  return PendingRecord{1, std::move(*receipt), version, consumed.get<std::uint64_t>()};
}

// --- Paths and checks ---------------------------------------------------------------------

fs::path pending_path(const fs::path& root) { return root / kPending; }
fs::path staging_path(const fs::path& root) { return root / kStaging; }
fs::path handoff_path(const fs::path& root) { return root / kCommitted / kHandoff; }
std::string attempt_marker_name(int attempt) { return fmt::format("initial-attempt-{:02}", attempt); }

Stored<RootState> validate_root_if_present(const fs::path& root) {
  auto st = query(root);
  // A missing root is a normal state, kept apart from other errors so that publish can return
  // without reporting anything.
  if (!st) return st.error() == ENOENT ? Stored<RootState>(RootState::absent) : fail(F::pending_state_io_failed);
  if (!S_ISDIR(st->st_mode)) return fail(F::pending_state_corrupt);
  return RootState::present;
}

Stored<void> validate_directory(const fs::path& folder) {
  auto st = query(folder);
  if (!st) return fail(F::pending_state_io_failed);
  if (!S_ISDIR(st->st_mode)) return fail(F::pending_state_corrupt);
  return {};
}

Stored<void> validate_marker(const fs::path& marker) {
  auto st = query(marker);
  // A marker that cannot be queried, even because it is gone, counts as corrupt here, not as an
  // I/O failure.
  if (!st || !S_ISREG(st->st_mode) || st->st_size != 0) return fail(F::pending_state_corrupt);
  return {};
}

// Reads a pending or staging folder and accepts it only as a whole: one stray entry or a bad
// marker refuses the record even if state.json itself is fine.
Stored<PendingRecord> read_record_directory(const fs::path& folder, bool markers_allowed) {
  if (auto ok = validate_directory(folder); !ok) return fail(ok.error());
  auto names = list_names(folder, 10);
  if (!names) return fail(names.error());
  // A full folder holds state.json and eight markers, nine names in all, so a tenth means
  // something foreign.
  if (names->size() >= 10) return fail(F::pending_state_corrupt);
  const std::set<std::string> unique(names->begin(), names->end());
  if (unique.size() != names->size() || !unique.contains(std::string(kState))) return fail(F::pending_state_corrupt);
  for (const auto& name : unique) {
    if (name == kState) continue;
    // Staging may hold state.json alone, since markers are claimed only after the folder has
    // become the pending one.
    if (!markers_allowed || !is_marker_name(name)) return fail(F::pending_state_corrupt);
    if (auto ok = validate_marker(folder / name); !ok) return fail(ok.error());
  }
  auto fd = open_read_only_no_follow(folder / kState);
  if (!fd) return fail(F::pending_state_corrupt);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read next.
  if (::fstat(fd->get(), &st) != 0) return fail(F::pending_state_io_failed);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaxStateBytes) {
    return fail(F::pending_state_corrupt);
  }
  auto bytes = read_limited(fd->get(), kMaxStateBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != static_cast<std::size_t>(st.st_size)) return fail(F::pending_state_corrupt);
  auto record = parse_record(*bytes);
  if (!record) return fail(F::pending_state_corrupt);
  return *record;
}

Stored<std::optional<PendingRecord>> load_pending(const fs::path& root) {
  // A link at this path, even a dangling one, counts as present and is then refused as corrupt,
  // not mistaken for an absent record.
  auto st = query(pending_path(root));
  if (!st) {
    if (st.error() == ENOENT) return std::optional<PendingRecord>();
    return fail(F::pending_state_io_failed);
  }
  auto record = read_record_directory(pending_path(root), /*markers_allowed=*/true);
  if (!record) return fail(record.error());
  return std::optional<PendingRecord>(std::move(*record));
}

Stored<void> remove_handoff_if_present(const fs::path& root) {
  auto committed = query(root / kCommitted);
  if (!committed) return committed.error() == ENOENT ? Stored<void>() : fail(F::pending_clear_failed);
  // The committed folder must be a real directory because the path to the hand-off runs through
  // it, and a link there would be followed when the file is deleted.
  if (!S_ISDIR(committed->st_mode)) return fail(F::pending_clear_failed);
  const fs::path handoff = handoff_path(root);
  auto st = query(handoff);
  if (!st) return st.error() == ENOENT ? Stored<void>() : fail(F::pending_clear_failed);
  // A link is accepted for deletion since unlink removes the link itself and leaves its target. A
  // directory or device is refused.
  if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) return fail(F::pending_clear_failed);
  if (::unlink(handoff.c_str()) != 0) return fail(F::pending_clear_failed);
  return {};
}

// Deletes only what the store could have created. All entries are checked before the first one
// goes, so a folder with an unknown name such as "initial-attempt-09" keeps every file. An absent
// folder is a success, which makes repeated calls harmless.
Stored<void> cleanup_known_path(const fs::path& root, CleanupTarget target) {
  const bool pending = target == CleanupTarget::Pending;
  const fs::path folder = pending ? pending_path(root) : staging_path(root);
  const std::size_t limit = pending ? 9 : 1;
  auto st = query(folder);
  if (!st) return st.error() == ENOENT ? Stored<void>() : fail(F::pending_state_io_failed);
  // A plain file standing where the folder belongs is removed too, which frees the name for a new
  // folder.
  if (S_ISREG(st->st_mode)) {
    if (::unlink(folder.c_str()) != 0) return fail(F::pending_state_io_failed);
    return {};
  }
  if (!S_ISDIR(st->st_mode)) return fail(F::pending_state_corrupt);
  auto names = list_names(folder, limit + 1);
  if (!names) return fail(names.error());
  if (names->size() > limit) return fail(F::pending_state_corrupt);
  std::vector<fs::path> files;
  for (const auto& name : *names) {
    if (name != kState && !(pending && is_marker_name(name))) return fail(F::pending_state_corrupt);
    auto est = query(folder / name);
    if (!est) return fail(F::pending_state_io_failed);
    if (!S_ISREG(est->st_mode) && !S_ISLNK(est->st_mode)) return fail(F::pending_state_corrupt);
    files.push_back(folder / name);
  }
  // Looks again just before deleting by path, in case the folder was swapped for a link or a file
  // during the checks.
  if (auto ok = validate_directory(folder); !ok) return ok;
  for (const auto& f : files) {
    if (::unlink(f.c_str()) != 0) return fail(F::pending_state_io_failed);
  }
  // rmdir refuses a folder that is not empty, so an entry added since the listing survives and
  // turns into an error.
  if (::rmdir(folder.c_str()) != 0) return fail(F::pending_state_io_failed);
  return {};
}

Stored<void> terminal_clear(const fs::path& root) {
  // The hand-off goes first. If the pending record went first and this step then failed, the next
  // publish would take the remaining hand-off over as a new receipt.
  if (auto ok = remove_handoff_if_present(root); !ok) return ok;
  if (auto ok = cleanup_known_path(root, CleanupTarget::Pending); !ok) return fail(F::pending_clear_failed);
  return {};
}

// --- Publication ---------------------------------------------------------------------------

namespace {

// Step 3: the installer's hand-off, when there is a usable one.
Stored<std::optional<OpaqueReceipt>> read_handoff(const fs::path& root) {
  using R = Stored<std::optional<OpaqueReceipt>>;
  auto committed = query(root / kCommitted);
  if (!committed) return committed.error() == ENOENT ? R(std::nullopt) : fail(F::pending_state_io_failed);
  if (!S_ISDIR(committed->st_mode)) return fail(F::installer_handoff_invalid);
  auto ever = query(root / kCommitted / kEverInstalled);
  // Checked before the hand-off is looked for, so a committed folder without this empty file is an
  // error even when no hand-off is waiting.
  if (!ever || !S_ISREG(ever->st_mode) || ever->st_size != 0) return fail(F::installer_handoff_invalid);
  auto fd = open_read_only_no_follow(handoff_path(root));
  if (!fd) {
    if (fd.error() == ENOENT) return R(std::nullopt);
    // ELOOP comes from O_NOFOLLOW on a link: that is a bad hand-off, not an I/O problem.
    if (fd.error() == ELOOP) return fail(F::installer_handoff_invalid);
    return fail(F::pending_state_io_failed);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(F::pending_state_io_failed);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaxReceiptBytes) {
    return fail(F::installer_handoff_invalid);
  }
  auto bytes = read_limited(fd->get(), kMaxReceiptBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != static_cast<std::size_t>(st.st_size) || !utf8::valid(*bytes)) {
    return fail(F::installer_handoff_invalid);
  }
  auto receipt = OpaqueReceipt::parse(*bytes);
  if (!receipt) return fail(F::installer_handoff_invalid);
  return R(std::move(*receipt));
}

// Step 6: writes and proves "state.json" in a fresh staging folder.
Stored<void> write_staged(const fs::path& root, const std::string& text, const PendingRecord& record) {
  const fs::path staging = staging_path(root);
  // O_EXCL insists on creating the file, so leftovers in staging are never written over.
  Fd fd(::open((staging / kState).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  bool ok = static_cast<bool>(fd);
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; otherwise the loop could spin without progress.
    // Short writes just shorten rest.
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the folder can be renamed, so the pending name is not given to
  // contents still waiting in memory.
  ok = ok && ::fsync(fd.get()) == 0;
  // close stands first so that it runs even after an earlier failure, and its own error also
  // spoils the result.
  if (fd) ok = ::close(fd.release()) == 0 && ok;
  F code = F::pending_state_io_failed;
  if (ok) {
    auto back = read_record_directory(staging, /*markers_allowed=*/false);
    if (back && *back == record) return {};
    // A record that reads back but differs from the one written counts as corrupt; only a read
    // error other than corrupt is reported as I/O.
    code = !back && back.error() != F::pending_state_corrupt ? F::pending_state_io_failed : F::pending_state_corrupt;
  }
  (void)cleanup_known_path(root, CleanupTarget::Staging);
  return fail(code);
}

// Staging is written and proved first, then renamed, then read again at its final place. The
// hand-off is deleted last, so a failure before that leaves it for the next run.
Stored<PendingRecord> publish_new(const fs::path& root, const OpaqueReceipt& receipt, std::string_view app_version,
                                  std::uint64_t now, std::vector<PendingFailure>& failures) {
  if (!valid_artifact_version(app_version)) return fail(F::artifact_version_invalid);
  const PendingRecord record{1, receipt, std::string(app_version), now};
  const std::string text = serialize(record);
  if (text.empty() || text.size() > kMaxStateBytes) return fail(F::pending_serialization_failed);
  const fs::path staging = staging_path(root);
  bool reuse = false;
  if (::mkdir(staging.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(F::pending_state_io_failed);
    auto existing = read_record_directory(staging, /*markers_allowed=*/false);
    if (existing && existing->receipt == receipt) {
      // The leftover is kept with its own time and version, so an interruption does not restart
      // the 30 days: staged at T and published at T+5, the record still counts from T.
      reuse = true;
    } else if (existing || existing.error() == F::pending_state_corrupt) {
      if (auto cleaned = cleanup_known_path(root, CleanupTarget::Staging); !cleaned) return fail(cleaned.error());
      if (::mkdir(staging.c_str(), 0700) != 0) return fail(F::pending_state_io_failed);
    } else {
      return fail(existing.error());
    }
  }
  if (!reuse) {
    if (auto written = write_staged(root, text, record); !written) return fail(written.error());
  }
  if (!rename_no_replace(staging, pending_path(root))) {
    // A refused rename can mean that a pending record already exists. That record wins, whatever
    // its receipt; if there is none, the rename itself failed.
    auto other = load_pending(root);
    if (!other) return fail(other.error());
    if (!*other) return fail(F::pending_state_io_failed);
    return std::move(**other);
  }
  auto published = load_pending(root);
  if (!published) return fail(published.error());
  if (!*published) return fail(F::pending_state_corrupt);
  // Not fatal: the record is already published, so the code is only noted and the caller still
  // gets the record. The next publish tries the removal again.
  if (auto removed = remove_handoff_if_present(root); !removed) failures.push_back(F::handoff_cleanup_failed);
  return std::move(**published);
}

}  // namespace

Publication publish(const fs::path& root, std::string_view app_version, std::uint64_t now) {
  Publication out;
  auto present = validate_root_if_present(root);
  if (!present) {
    out.failures.push_back(present.error());
    return out;
  }
  // Nothing is created here, not even the lock file, when the root does not exist.
  if (*present == RootState::absent) return out;
  // Held through step 7, released by closing.
  Fd lock(::open((root / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) {
    out.failures.push_back(errno == ELOOP ? F::pending_state_corrupt : F::pending_state_io_failed);
    return out;
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) {
    out.failures.push_back(F::pending_state_io_failed);
    return out;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) {
    out.failures.push_back(F::pending_state_corrupt);
    return out;
  }
  // Does not wait: while another process holds the lock, this run reports an I/O failure and sends
  // no receipt. The kernel drops the lock when the descriptor closes, so a crash leaves none
  // behind.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    out.failures.push_back(F::pending_state_io_failed);
    return out;
  }

  auto pending = load_pending(root);
  if (!pending) {
    if (pending.error() == F::pending_state_corrupt) {
      // The run ends without a record even after a successful cleanup. A waiting hand-off stays
      // untouched and can be taken over by the next run.
      auto cleaned = cleanup_known_path(root, CleanupTarget::Pending);
      out.failures.push_back(cleaned ? F::pending_state_corrupt : cleaned.error());
    } else {
      out.failures.push_back(pending.error());
    }
    return out;
  }
  if (*pending) {
    const std::uint64_t consumed = (*pending)->consumed_at_unix_seconds;
    // If the clock was set back, the unsigned subtraction would wrap to a huge age and expire the
    // record, so the age is held at 0.
    const std::uint64_t age = now > consumed ? now - consumed : 0;
    if (age >= kMaxAgeSeconds) {
      // Expiry also deletes a waiting hand-off. The expired record is not returned even when
      // clearing fails.
      if (auto cleared = terminal_clear(root); !cleared) out.failures.push_back(F::pending_expiry_cleanup_failed);
      return out;
    }
    // A receipt is consumed once: a newer hand-off is dropped unread.
    if (auto removed = remove_handoff_if_present(root); !removed) out.failures.push_back(F::handoff_cleanup_failed);
    out.record = std::move(**pending);
    return out;
  }

  auto handoff = read_handoff(root);
  if (!handoff) {
    out.failures.push_back(handoff.error());
    return out;
  }
  if (!*handoff) return out;
  auto published = publish_new(root, **handoff, app_version, now, out.failures);
  if (!published) {
    out.failures.push_back(published.error());
    return out;
  }
  out.record = std::move(*published);
  return out;
}

Stored<bool> claim_send(const fs::path& root, const PendingRecord& record, std::uint64_t now, bool first_send_of_run) {
  const std::uint64_t consumed = record.consumed_at_unix_seconds;
  // With a record consumed at T, T+899 is still inside the window and T+900 is not. A clock before
  // T counts as inside.
  const bool initial = now < consumed + kInitialWindowSeconds;
  if (!initial) return first_send_of_run;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    const fs::path marker = pending_path(root) / attempt_marker_name(n);
    // Creation with O_EXCL is atomic, so two processes trying the same number cannot both succeed;
    // the loser goes on to the next one.
    Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST) return fail(F::pending_state_io_failed);
      if (auto ok = validate_marker(marker); !ok) return fail(ok.error());
      continue;
    }
    if (::fsync(fd.get()) != 0) return fail(F::pending_state_io_failed);
    // A failure from the creation onwards leaves the marker in place, so that attempt stays used
    // although the caller gets an error.
    if (::close(fd.release()) != 0) return fail(F::pending_state_io_failed);
    if (auto ok = validate_marker(marker); !ok) return fail(ok.error());
    return true;
  }
  return false;
}

// The comparison is case-sensitive and needs status 204, so "Accepted", or "accepted" with a 200,
// is unrecognised and the record stays.
ServiceAnswer classify_answer(int status, const std::optional<std::string>& header) {
  if (status != 204 || !header) return ServiceAnswer::unrecognised;
  if (*header == "accepted" || *header == "already-bound" || *header == "discard") return ServiceAnswer::final;
  if (*header == "retry") return ServiceAnswer::retry;
  return ServiceAnswer::unrecognised;
}

Stored<void> settle(const fs::path& root, ServiceAnswer answer) {
  if (answer != ServiceAnswer::final) return {};
  if (auto cleared = terminal_clear(root); !cleared) return fail(F::pending_clear_failed);
  return {};
}

fs::path receipt_root() {
  const std::string over = platform::facts::env_or("QUORREL_ACQUISITION_ROOT", "");
  // An empty override counts as unset, so it falls through to the data home.
  if (!over.empty()) return fs::path(over);
  return platform::facts::data_home() / "com.quorrel.app" / "acquisition";
}

}  // namespace app_lib::core::acquisition::receipt_store
