/*
 * Proves an installed extension folder against a pinned archive and rebuilds the folder when the
 * proof fails. trusted_rarur_archive reads and authenticates the archive, build_trusted_manifest
 * turns the same bytes into a list of expected entries, and verify_or_repair compares the disk
 * with that list, moving a failing folder aside and promoting a freshly unpacked one. The bytes
 * stay in memory between these steps, so what gets unpacked is what was hashed. The marker file is
 * only a claim about the folder; acceptance rests on the comparison with the manifest. Failures
 * travel as IntegrityError values and are reported through capture_event.
 */
#include "src/core/extensions/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "rarur_agent_digest.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/updater/diagnostics.h"
#include "src/core/utf8.h"

namespace app_lib::core::extensions::integrity {

namespace fs = std::filesystem;
namespace sentry_init = logging::sentry_init;

namespace {

constexpr std::string_view kTarget = "app_lib::core::extensions::integrity";
constexpr std::size_t kBlock = 8192;

IntegrityError failure(IntegrityReason reason, TrustRootStage stage = TrustRootStage::unknown) {
  return IntegrityError{.stage = stage, .reason = reason};
}
IntegrityError counted(IntegrityReason reason, std::size_t expected, std::size_t observed) {
  return IntegrityError{.expected_entry_count = expected, .observed_entry_count = observed, .reason = reason};
}

// Two zero-padded lower-case digits per byte, since the result is compared as text with the pinned
// digest: 0x0a gives "0a", and 32 bytes give the 64 digits valid_anchor_digest asks for.
std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// 32 lower-case hex digits of a fresh version 4 UUID.
std::string fresh_token() {
  std::string id = logging::sentry::uuid_v4();
  std::erase(id, '-');
  return id;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Only the gzip filter and the tar format are enabled. The reader works on the caller's memory
// without copying it, so `bytes` must outlive the returned handle.
ArchivePtr open_tgz(std::string_view bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return a;
}

// lstat; the errno on failure.
std::expected<struct stat, int> query(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

// A write may take fewer bytes than asked, so the written part is dropped and the rest tried
// again: of 8192 bytes with 5000 taken, 3192 remain. A result of 0 counts as a failure, which
// keeps the loop from spinning.
Checked<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure(IntegrityReason::io));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The event's count fields are 16 bits wide. Capping first makes 65536 entries report as 65535,
// where the bare cast would give 0.
std::size_t cap16(std::size_t n) { return std::min<std::size_t>(n, 65535); }

}  // namespace

std::string_view pinned_archive_digest() { return kPinnedRarurArchiveDigest; }

// The enumerator's value is the index, so the texts must keep the order of the enum and a new
// reason needs its text at the same position. The array size is written out: raising it without
// adding a text still compiles and yields an empty string. The other as_str tables here follow the
// same rule.
std::string_view as_str(IntegrityReason reason) {
  static constexpr std::array<std::string_view, 15> kTexts = {
      "missing_bundle", "bundle_digest_mismatch",   "archive_read",         "unsafe_entry", "duplicate_path",
      "case_collision", "invalid_package_manifest", "wrong_package",        "missing_file", "missing_directory",
      "modified_file",  "unexpected_file",          "unexpected_directory", "type_changed", "io"};
  return kTexts[static_cast<std::size_t>(reason)];
}

std::string_view as_str(TrustRootStage stage) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "resource_dir",     "compiled_anchor",        "archive_root",   "archive_file", "archive_authentication",
      "archive_contents", "bundled_extension_scan", "not_applicable", "unknown"};
  return kTexts[static_cast<std::size_t>(stage)];
}

// Upper-case digits are refused because hex() writes lower case and digests are compared as text,
// so an upper-case anchor could never match.
bool valid_anchor_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Closes the descriptor held so far and leaves -1 in the source, so that one object owns each
// descriptor and the source's destructor does nothing. Without the self check, moving an object
// onto itself would close its descriptor and lose it.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// O_NOFOLLOW concerns only the last path component, so links among the parent folders need a check
// of their own, as trusted_rarur_archive makes by walking upwards. The error is the errno of the
// open.
std::expected<Fd, int> open_no_follow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// The type and link count come from the open descriptor, not from the path, so they describe the
// very file that is read afterwards even if the path is replaced meanwhile. A second hard link is
// refused because the content could be changed through the other name. The returned size is the
// one at opening time; a failed open, including one on a symlink, is reported as io.
Checked<OpenedFile> open_regular_single_link(const fs::path& path) {
  auto fd = open_no_follow(path);
  if (!fd) return std::unexpected(failure(IntegrityReason::io));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(failure(IntegrityReason::io));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(failure(IntegrityReason::unsafe_entry));
  // Opened without blocking so a FIFO in the way cannot stall the open.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// Turns a path into the form used as a map key: "package/./lib//a.js" becomes "lib/a.js" with
// strip_package set. Just one leading "package" is dropped, so "package/package/x" becomes
// "package/x". An absolute path, a ".." part or invalid UTF-8 is an error; ".." is never resolved,
// not even in "a/../b". An empty result stands for the root itself, and callers have to handle it.
Checked<std::string> normalize_path(std::string_view path, bool strip_package) {
  if (!path.empty() && path.front() == '/') return std::unexpected(failure(IntegrityReason::unsafe_entry));
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(failure(IntegrityReason::unsafe_entry));
    if (!utf8::valid(part)) return std::unexpected(failure(IntegrityReason::unsafe_entry));
    parts.push_back(part);
  }
  std::size_t first = strip_package && !parts.empty() && parts.front() == "package" ? 1 : 0;
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Catches an exact repeat through `seen` and a repeat in other letter case through `case_map`,
// which holds the first spelling under its lower-case form. After "lib/a.js", the path "Lib/a.js"
// is a case_collision, because a file system that ignores case would make them one file.
Checked<void> record_normalized_path(const std::string& path, PathBook& book) {
  if (!book.seen.insert(path).second) return std::unexpected(failure(IntegrityReason::duplicate_path));
  auto [it, fresh] = book.case_map.try_emplace(utf8::to_lower(path), path);
  if (!fresh && it->second != path) return std::unexpected(failure(IntegrityReason::case_collision));
  return {};
}

// Leaves `book.seen` alone on purpose: "lib/a.js" and "lib/b.js" both bring in "lib", and an entry
// for "lib" itself may still follow, none of which is a duplicate. A path already listed as a file
// cannot become a folder and is refused.
Checked<void> insert_expected_directory(const std::string& path, std::map<std::string, EntryProof>& entries,
                                        PathBook& book) {
  auto [it, fresh] = book.case_map.try_emplace(utf8::to_lower(path), path);
  if (!fresh && it->second != path) return std::unexpected(failure(IntegrityReason::case_collision));
  auto found = entries.find(path);
  if (found != entries.end()) {
    if (!found->second.directory) return std::unexpected(failure(IntegrityReason::unsafe_entry));
    return {};
  }
  entries.emplace(path, EntryProof{.directory = true});
  return {};
}

// --- Trust root -------------------------------------------------------------------

Checked<TrustedArchive> trusted_rarur_archive(const fs::path& folder, const TrustAnchor& anchor) {
  using R = IntegrityReason;
  using S = TrustRootStage;
  {
    // The name must be the prefix, at least one version character and the suffix:
    // "quorrel-rarur-agent-x.tgz" leaves "x". The strict length test rules out an empty version
    // and keeps the subtraction below from wrapping. A slash is not among the permitted
    // characters, so the name stays a plain file name when joined to the folder.
    const std::string_view name = anchor.archive_name;
    constexpr std::string_view prefix = "quorrel-rarur-agent-";
    constexpr std::string_view suffix = ".tgz";
    bool ok = name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
    if (ok) {
      const auto version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      ok = std::all_of(version.begin(), version.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.' || c == '_';
      });
    }
    ok = ok && fs::path(name).filename() == fs::path(name) && valid_anchor_digest(anchor.digest);
    if (!ok) return std::unexpected(failure(R::missing_bundle, S::compiled_anchor));
  }
  if (!folder.is_absolute()) return std::unexpected(failure(R::unsafe_entry, S::archive_root));
  // Looks at the folder and at each folder above it, for "/a/b" that is "/a/b", "/a" and "/".
  // query does not follow links, so a symlink at any level fails the directory test. The walk ends
  // where a path is its own parent, which for an absolute path is the root.
  for (fs::path p = folder;; p = p.parent_path()) {
    auto st = query(p);
    if (!st) return std::unexpected(failure(st.error() == ENOENT ? R::missing_bundle : R::io, S::archive_root));
    if (!S_ISDIR(st->st_mode)) return std::unexpected(failure(R::unsafe_entry, S::archive_root));
    if (p == p.parent_path()) break;
  }
  const fs::path path = folder / anchor.archive_name;
  auto st = query(path);
  if (!st) return std::unexpected(failure(st.error() == ENOENT ? R::missing_bundle : R::io, S::archive_file));
  if (!S_ISREG(st->st_mode)) return std::unexpected(failure(R::unsafe_entry, S::archive_file));
  auto file = open_regular_single_link(path);
  // The path was already found to be a regular file, so an unsafe_entry here means a second hard
  // link or a file swapped since that look. Other failures to open count as archive_read.
  if (!file) {
    const R reason = file.error().reason == R::unsafe_entry ? R::unsafe_entry : R::archive_read;
    return std::unexpected(failure(reason, S::archive_authentication));
  }
  // Hashes and stores each block in the same pass. Reading the file a second time for unpacking
  // could return other bytes than those the digest covers.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  TrustedArchive out{.path = path};
  char buf[kBlock];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(R::archive_read, S::archive_authentication));
    if (n == 0) break;
    // Tested before the block is appended, so memory stays bounded even if the file grows during
    // the read. Exactly kMaxArchiveBytes is still accepted.
    if (out.bytes.size() + static_cast<std::size_t>(n) > kMaxArchiveBytes) {
      return std::unexpected(failure(R::archive_read, S::archive_authentication));
    }
    crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  const std::string text = hex(digest, sizeof digest);
  if (text != anchor.digest) return std::unexpected(failure(R::bundle_digest_mismatch, S::archive_authentication));
  // This is the full text of the marker file, 7 characters of prefix and 64 digits, which
  // marker_state compares without any trimming.
  out.fingerprint = "sha256:" + text;
  return out;
}

Checked<ExpectedManifest> build_trusted_manifest(std::string_view bytes) {
  using R = IntegrityReason;
  // Builds the expected tree purely from memory and writes nothing to disk. The caller must have
  // authenticated `bytes` first, since the manifest is only as good as they are. Folders and
  // regular files are the sole entry types accepted; one unfit entry rejects the whole archive.
  auto a = open_tgz(bytes);
  if (!a) return std::unexpected(failure(R::archive_read));
  ExpectedManifest m;
  PathBook book;
  bool top_seen = false;
  std::optional<std::string> package_json;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the entry can still be used. Other results, a request to retry among them,
    // are treated as an unreadable archive.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(failure(R::archive_read));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::unexpected(failure(R::unsafe_entry));
    auto path = normalize_path(raw, /*strip_package=*/true);
    if (!path) return std::unexpected(path.error());
    const auto type = archive_entry_filetype(entry);
    // A hard link is described as a regular file that names another entry.
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // "package/" normalises to an empty path, the top folder itself. It may appear once and must
    // be a folder. It gets no manifest entry, in keeping with verify_installed_tree, which does
    // not count its root either.
    if (path->empty()) {
      if (type != AE_IFDIR || hard_link) return std::unexpected(failure(R::unsafe_entry));
      if (top_seen) return std::unexpected(failure(R::duplicate_path));
      top_seen = true;
      continue;
    }
    // The marker's name is reserved at the top level. verify_installed_tree leaves that file out
    // of the comparison and write_marker_atomically replaces it, so an archive file of that name
    // could never be proven.
    if (*path == kMarkerName) return std::unexpected(failure(R::unsafe_entry));
    if (auto ok = record_normalized_path(*path, book); !ok) return std::unexpected(ok.error());
    // A tar archive need not list parent folders, yet unpacking creates them. For "a/b/c.js" this
    // adds "a" and "a/b"; without them the comparison would report both as unexpected_directory.
    for (std::size_t at = path->find('/'); at != std::string::npos; at = path->find('/', at + 1)) {
      if (auto ok = insert_expected_directory(path->substr(0, at), m.entries, book); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (type == AE_IFDIR && !hard_link) {
      if (auto ok = insert_expected_directory(*path, m.entries, book); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (type != AE_IFREG || hard_link) return std::unexpected(failure(R::unsafe_entry));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    EntryProof proof;
    std::string content;
    // Only the top-level package.json is kept in memory for parsing; the content of other files
    // passes through the hash and is dropped.
    const bool keep = *path == "package.json";
    char buf[kBlock];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(failure(R::archive_read));
      if (n == 0) break;
      crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
      proof.size += static_cast<std::uint64_t>(n);
      if (keep) content.append(buf, static_cast<std::size_t>(n));
    }
    crypto_hash_sha256_final(&state, proof.digest.data());
    if (keep) package_json = std::move(content);
    // Fails when the path is already listed as a folder. "lib/a.js" brings in "lib", and a later
    // regular file "lib" passes record_normalized_path, since implied folders are not in `seen`,
    // but is stopped here.
    if (!m.entries.emplace(*path, proof).second) return std::unexpected(failure(R::unsafe_entry));
  }
  if (!package_json) return std::unexpected(failure(R::invalid_package_manifest));
  const auto manifest = platform::json::parse_or_discarded(*package_json);
  if (manifest.is_discarded()) return std::unexpected(failure(R::invalid_package_manifest));
  // The order of the tests matters: looking up a missing key with operator[] on a const object is
  // undefined, so `contains` has to come first.
  if (!manifest.is_object() || !manifest.contains("name") || manifest["name"] != kRarurPackageName) {
    return std::unexpected(failure(R::wrong_package));
  }
  // Description, version and product name are optional: a missing key or a value that is not a
  // string gives an empty text and no error.
  auto text_of = [&](const char* key) {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto main_it = manifest.find("main");
  const std::string main_raw =
      main_it != manifest.end() && main_it->is_string() ? main_it->get<std::string>() : std::string(kDefaultEntryFile);
  // "./dist/main.js" has to become "dist/main.js" to match the keys of the manifest. Nothing is
  // stripped, because this path is already relative to the package folder and a leading "package"
  // would be a real folder.
  auto main = normalize_path(main_raw, /*strip_package=*/false);
  if (!main) return std::unexpected(main.error());
  auto listed = m.entries.find(*main);
  // The entry file must be one of the archive's regular files, so that its bytes are covered by
  // the proof. An empty path such as the one from "." is refused, as is a folder.
  if (main->empty() || listed == m.entries.end() || listed->second.directory) {
    return std::unexpected(failure(R::invalid_package_manifest));
  }
  m.main = *main;
  m.description = text_of("description");
  m.version = text_of("version");
  m.product_name = text_of("productName");
  return m;
}

// --- Marker -----------------------------------------------------------------------

MarkerState marker_state(const fs::path& folder, std::string_view expected) {
  // Reports what the marker says, not whether the files agree with it. Each obstacle, from a
  // missing folder to a failed read, gives missing_or_invalid, so the caller has no error to
  // handle.
  auto st = query(folder);
  if (!st || !S_ISDIR(st->st_mode)) return MarkerState::missing_or_invalid;
  const fs::path marker = folder / kMarkerName;
  auto mst = query(marker);
  if (!mst || !S_ISREG(mst->st_mode)) return MarkerState::missing_or_invalid;
  auto file = open_regular_single_link(marker);
  if (!file) return MarkerState::missing_or_invalid;
  // Larger than the 71 characters of a fingerprint, so a longer file shows up as longer instead of
  // being cut to a matching text. A trailing newline makes 72 characters and is therefore invalid.
  char buf[80];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(file->fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MarkerState::missing_or_invalid;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view text(buf, got);
  if (!utf8::valid(text)) return MarkerState::missing_or_invalid;
  if (text == expected) return MarkerState::current;
  // A well-formed fingerprint of some other archive. The 64 characters after the prefix are
  // checked for form only.
  if (text.starts_with("sha256:") && valid_anchor_digest(text.substr(7))) return MarkerState::valid_but_previous;
  return MarkerState::missing_or_invalid;
}

// The text goes to a temporary file first and is renamed into place, so a reader finds the old
// marker or the complete new one, never half of it. The temporary file sits beside `folder`, not
// in it, because a leftover inside would later count as unexpected_file. `folder` must exist, and
// its parent must be writable and on the same file system for the rename to work.
Checked<void> write_marker_atomically(const fs::path& folder, std::string_view text) {
  const fs::path parent = folder.parent_path();
  if (parent.empty()) return std::unexpected(failure(IntegrityReason::io));
  const fs::path temp = parent / fmt::format(".tgz_fingerprint.{}.tmp", fresh_token());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(failure(IntegrityReason::io));
  if (auto ok = write_all(fd.get(), text); !ok) return ok;
  // The content is flushed before the rename, so that after a crash the marker's name does not
  // stand for data that never reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(failure(IntegrityReason::io));
  // Closed by hand so that a failing close is seen. The descriptor is given up
  // before the close: once closed, its number may already be another
  // thread's, and closing it a second time would close that thread's file.
  if (::close(fd.release()) != 0) return std::unexpected(failure(IntegrityReason::io));
  if (::rename(temp.c_str(), (folder / kMarkerName).c_str()) != 0) return std::unexpected(failure(IntegrityReason::io));
  return {};
}

// --- Tree verification ------------------------------------------------------------

namespace {

// What the walk found at a path. `differing` is a listed file with another size or digest.
// `not_listed` is a regular file without a file entry in the manifest, which includes a file
// standing where the manifest has a folder.
enum class Observed : std::uint8_t { directory, matching, differing, not_listed };

}  // namespace

Checked<Counts> verify_installed_tree(const fs::path& root, const ExpectedManifest& manifest) {
  using R = IntegrityReason;
  // Works in two phases: the walk classifies what is on disk, then the result is compared with the
  // manifest in both directions. A link, a special file, a name collision or an I/O error ends the
  // walk at once with an observed count of 0. Missing, changed and extra entries are judged only
  // after the walk and carry the full count.
  const std::size_t expected = manifest.entries.size();
  auto fail = [&](R reason, std::size_t observed) { return std::unexpected(counted(reason, expected, observed)); };
  auto st = query(root);
  if (!st) return fail(st.error() == ENOENT ? R::missing_file : R::io, 0);
  if (!S_ISDIR(st->st_mode)) return fail(R::unsafe_entry, 0);

  std::map<std::string, Observed> recorded;
  PathBook book;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(R::io, 0);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(R::io, 0);
      const fs::path item = it->path();
      // Gives the same form as the manifest's keys, "lib/a.js" for a file in the root's "lib".
      // Nothing is stripped, as a folder named "package" on disk is a real one.
      auto rel = normalize_path(item.lexically_relative(root).generic_string(), /*strip_package=*/false);
      if (!rel) return std::unexpected(counted(rel.error().reason, expected, 0));
      if (rel->empty()) return fail(R::unsafe_entry, 0);
      if (auto ok = record_normalized_path(*rel, book); !ok)
        return std::unexpected(counted(ok.error().reason, expected, 0));
      auto ist = query(item);
      if (!ist) return fail(R::io, 0);
      // Caught here so that a symlink is reported as unsafe_entry; left to the open below, it
      // would come back as plain io.
      if (S_ISLNK(ist->st_mode)) return fail(R::unsafe_entry, 0);
      // The marker is no part of the archive, so it is neither compared nor counted: with 12
      // manifest entries and a marker, a good folder has 12 observed entries. It must still be a
      // regular file with a single link.
      if (*rel == kMarkerName) {
        if (!S_ISREG(ist->st_mode)) return fail(R::unsafe_entry, 0);
        auto marker = open_regular_single_link(item);
        if (!marker) return std::unexpected(counted(marker.error().reason, expected, 0));
        continue;
      }
      if (S_ISDIR(ist->st_mode)) {
        recorded[*rel] = Observed::directory;
        stack.push_back(item);
        continue;
      }
      if (!S_ISREG(ist->st_mode)) return fail(R::unsafe_entry, 0);
      // Opened before the manifest is consulted, so the single-link rule also holds for files the
      // archive does not know.
      auto file = open_regular_single_link(item);
      if (!file) return std::unexpected(counted(file.error().reason, expected, 0));
      auto proof = manifest.entries.find(*rel);
      // A file where a folder is expected is recorded too; the comparison below then turns it into
      // type_changed.
      if (proof == manifest.entries.end() || proof->second.directory) {
        recorded[*rel] = Observed::not_listed;
        continue;
      }
      // Another size already settles the matter and saves reading the file.
      if (file->size != proof->second.size) {
        recorded[*rel] = Observed::differing;
        continue;
      }
      crypto_hash_sha256_state hs;
      crypto_hash_sha256_init(&hs);
      std::uint64_t total = 0;
      char buf[kBlock];
      // One byte past the expected size tells a file that grew meanwhile.
      while (total <= proof->second.size) {
        // For an expected 10000 bytes the first read asks for 8192 and the second for 1809. An
        // unchanged file delivers 1808, and one more read of a single byte returns 0. A grown file
        // brings the total to 10001, which ends the loop and counts as differing.
        const std::size_t want = std::min<std::uint64_t>(sizeof buf, proof->second.size + 1 - total);
        const ssize_t n = ::read(file->fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(R::io, 0);
        if (n == 0) break;
        crypto_hash_sha256_update(&hs, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
      }
      std::array<unsigned char, 32> digest{};
      crypto_hash_sha256_final(&hs, digest.data());
      recorded[*rel] =
          total == proof->second.size && digest == proof->second.digest ? Observed::matching : Observed::differing;
    }
  }
  const std::size_t observed = recorded.size();
  // The first failing path in sorted order decides the reason. A folder sorts before its content,
  // so a lost "lib" is reported as missing_directory and not as the first missing file in it.
  for (const auto& [path, proof] : manifest.entries) {
    auto found = recorded.find(path);
    if (found == recorded.end()) return fail(proof.directory ? R::missing_directory : R::missing_file, observed);
    if (proof.directory && found->second != Observed::directory) return fail(R::type_changed, observed);
    if (!proof.directory && found->second == Observed::directory) return fail(R::type_changed, observed);
    if (!proof.directory && found->second == Observed::differing) return fail(R::modified_file, observed);
  }
  // All listed entries are present and match by now, so what remains to be found is extra. If
  // there is none, the two counts returned below are equal.
  for (const auto& [path, what] : recorded) {
    if (manifest.entries.contains(path)) continue;
    return fail(what == Observed::directory ? R::unexpected_directory : R::unexpected_file, observed);
  }
  return Counts{expected, observed};
}

Checked<Counts> verify_managed_extension_tree(const fs::path& extensions, const fs::path& installed,
                                              const ExpectedManifest& manifest) {
  using R = IntegrityReason;
  // Adds to verify_installed_tree the demand that the folder is at its one fixed place and that
  // neither it nor the two folders above it are links. A staging folder has another name, which is
  // why verify_or_repair checks that one with verify_installed_tree directly.
  const std::size_t expected = manifest.entries.size();
  const fs::path scope = extensions / "@quorrel";
  if (installed != extensions / "@quorrel" / "rarur-agent" || installed.parent_path() != scope) {
    return std::unexpected(counted(R::unsafe_entry, expected, 0));
  }
  for (const fs::path& p : {extensions, scope, installed}) {
    auto st = query(p);
    if (!st) return std::unexpected(counted(st.error() == ENOENT ? R::missing_file : R::io, expected, 0));
    if (!S_ISDIR(st->st_mode)) return std::unexpected(counted(R::unsafe_entry, expected, 0));
  }
  return verify_installed_tree(installed, manifest);
}

// --- Repair -----------------------------------------------------------------------

namespace {

using R = IntegrityReason;

// Creates one level at a time, for "a/b" first "a" and then "a/b", and needs `root` to exist and
// `rel` to be normalised. An existing name is accepted only if it is a real folder; a link or file
// in the way is an error, so nothing is created through a link.
Checked<void> make_dirs_below(const fs::path& root, const std::string& rel) {
  fs::path at = root;
  for (const auto& part : fs::path(rel)) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return std::unexpected(failure(R::io));
    auto st = query(at);
    if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(failure(R::io));
  }
  return {};
}

// Writes the archive's folders and regular files below `root`, refusing
// everything else; paths are normalised, so nothing lands outside `root`.
Checked<void> unpack(std::string_view bytes, const fs::path& root) {
  // The rules for paths and entry types mirror those of build_trusted_manifest and have to change
  // together with them, or a tree that unpacks would fail its validation. Repeated paths are not
  // looked for here: the manifest step refuses them beforehand, and O_EXCL would fail on the
  // second file.
  auto a = open_tgz(bytes);
  if (!a) return std::unexpected(failure(R::archive_read));
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(failure(R::archive_read));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::unexpected(failure(R::unsafe_entry));
    auto path = normalize_path(raw, /*strip_package=*/true);
    if (!path) return std::unexpected(path.error());
    const auto type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (path->empty()) {
      if (type == AE_IFDIR && !hard_link) continue;
      return std::unexpected(failure(R::unsafe_entry));
    }
    if (*path == kMarkerName) return std::unexpected(failure(R::unsafe_entry));
    if (type == AE_IFDIR && !hard_link) {
      if (auto ok = make_dirs_below(root, *path); !ok) return ok;
      continue;
    }
    if (type != AE_IFREG || hard_link) return std::unexpected(failure(R::unsafe_entry));
    const fs::path rel(*path);
    if (rel.has_parent_path()) {
      if (auto ok = make_dirs_below(root, rel.parent_path().string()); !ok) return ok;
    }
    const fs::path target = root / rel;
    // Keeps the plain permission bits and drops setuid, setgid and sticky: 04755 becomes 0755.
    const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    // Readable by the owner alone while it is being filled; the archive's own mode is applied
    // after the last write.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failure(R::io));
    char buf[kBlock];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(failure(R::archive_read));
      if (n == 0) break;
      if (auto ok = write_all(fd.get(), std::string_view(buf, static_cast<std::size_t>(n))); !ok) return ok;
    }
    // Set on the descriptor because fchmod ignores the umask, whereas a mode passed to open would
    // be reduced by it.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(failure(R::io));
    if (archive_entry_mtime_is_set(entry)) {
      // Must come after the last write, which would set the modification time anew. UTIME_OMIT
      // leaves the access time as it is.
      const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      if (::futimens(fd.get(), times) != 0) return std::unexpected(failure(R::io));
    }
  }
}

// Keeps the reason of the later error but borrows the counts of the failed verification, so a
// quarantine failure still tells how the folder looked.
IntegrityError with_counts(IntegrityError e, const IntegrityError& counts_of) {
  e.expected_entry_count = counts_of.expected_entry_count;
  e.observed_entry_count = counts_of.observed_entry_count;
  return e;
}

}  // namespace

// The order carries the guarantee: the manifest is built before the disk is touched, a failing
// folder is moved aside before a new one is unpacked, and the new one is verified in staging and
// again at its final place. A Verified result therefore always follows an exact comparison of the
// installed folder. Each error return has been reported before. `extensions` must exist already,
// as only the "@quorrel" folder below it is created.
Checked<Verified> verify_or_repair(const fs::path& extensions, const TrustedArchive& archive) {
  using F = IntegrityFailure;
  const fs::path scope = extensions / "@quorrel";
  const fs::path installed = scope / "rarur-agent";

  auto manifest = build_trusted_manifest(archive.bytes);
  if (!manifest) {
    // Reported directly and not through stage_failure, because at this point no marker has been
    // read and no repair begun.
    capture_event(F::verify_trust_root, manifest.error(), IntegrityAction::withhold, false, MarkerState::not_checked,
                  RepairOutcome::not_attempted);
    return std::unexpected(manifest.error());
  }
  const std::size_t expected = manifest->entries.size();

  auto scope_st = query(scope);
  if (!scope_st && scope_st.error() == ENOENT) {
    // EEXIST is no failure: another process may have created the folder since the look above. The
    // second query decides whether what stands there is a folder.
    if (::mkdir(scope.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(stage_failure(F::verify_installed, failure(R::io), MarkerState::missing_or_invalid));
    }
    scope_st = query(scope);
  }
  if (!scope_st) {
    return std::unexpected(stage_failure(F::verify_installed, failure(R::io), MarkerState::missing_or_invalid));
  }
  if (!S_ISDIR(scope_st->st_mode)) {
    return std::unexpected(
        stage_failure(F::verify_installed, failure(R::unsafe_entry), MarkerState::missing_or_invalid));
  }

  // Read once, before anything is changed, so the later reports describe the state the run started
  // from even after a new marker is written. The state never decides whether the folder is
  // accepted.
  const MarkerState m = marker_state(installed, archive.fingerprint);
  log::info(kTarget, "Rarur extension marker/cache claim: marker_state={}; byte identity unproven",
            sentry_init::as_str(m));

  std::optional<IntegrityError> found;  // the step-5 failure of an existing folder
  auto installed_st = query(installed);
  // A folder that does not exist is the normal first install and goes straight on to staging, with
  // no quarantine and no anomaly report.
  if (!installed_st && installed_st.error() != ENOENT) {
    return std::unexpected(stage_failure(F::verify_installed, counted(R::io, expected, 0), m));
  }
  if (installed_st) {
    auto verified = verify_managed_extension_tree(extensions, installed, *manifest);
    if (verified) {
      // Matching files outweigh a stale or absent marker, so only the marker is rewritten. If that
      // fails the run still succeeds, with a degraded report, and the next run will verify the
      // files and try again.
      if (m != MarkerState::current) {
        if (auto marked = write_marker_atomically(installed, archive.fingerprint); !marked) {
          log::warn(kTarget,
                    "Rarur extension marker repair failed after exact verification; marker_state={} "
                    "expected_entries={} observed_entries={}; verified bytes remain eligible for publication",
                    sentry_init::as_str(m), verified->expected, verified->observed);
          capture_event(F::marker_publication, counted(R::io, verified->expected, verified->observed),
                        IntegrityAction::continue_verified, true, m, RepairOutcome::degraded);
        }
      }
      log::info(kTarget, "Rarur extension verified; proof=exact_manifest expected_entries={} observed_entries={}",
                verified->expected, verified->observed);
      return Verified{std::move(*manifest), *verified};
    }
    const IntegrityError& e = verified.error();
    // The folder still claims an earlier archive, so a mismatch is to be expected and is logged as
    // information. With any other marker state the same mismatch is a warning. Both take the same
    // repair path.
    if (m == MarkerState::valid_but_previous) {
      log::info(kTarget,
                "Rarur extension version refresh required; marker_state=valid_but_previous reason={} "
                "expected_entries={} observed_entries={}",
                as_str(e.reason), e.expected_entry_count, e.observed_entry_count);
    } else {
      log::warn(kTarget,
                "Rarur extension integrity anomaly; marker_state={} reason={} expected_entries={} "
                "observed_entries={}; action=quarantine_and_repair",
                sentry_init::as_str(m), as_str(e.reason), e.expected_entry_count, e.observed_entry_count);
    }
    capture_event(F::verify_installed, e, IntegrityAction::quarantine_and_repair, false, m, RepairOutcome::pending);
    found = e;
    // The random token keeps this name apart from earlier quarantine folders. The folder has to
    // leave its path before the new one is promoted to it; if the move fails, the run stops before
    // unpacking.
    const fs::path quarantine = scope / fmt::format(".rarur-agent.quarantine.{}", fresh_token());
    if (auto moved = promotion::promote_directory(installed, quarantine); !moved) {
      IntegrityError q = with_counts(failure(R::io), e);
      q.promotion = moved.error();
      log::warn(kTarget, "Rarur extension quarantine failed; {}; action=withhold", moved.error().text());
      return std::unexpected(stage_failure(F::quarantine, q, m));
    }
  }

  const fs::path staging = scope / fmt::format(".rarur-agent.staging.{}", fresh_token());
  // mkdir applies the umask and could take away the owner's own bits: a umask of 0277 would leave
  // 0500. The chmod restores 0700, which also keeps other users out while the folder is being
  // filled.
  if (::mkdir(staging.c_str(), 0700) != 0 || ::chmod(staging.c_str(), 0700) != 0) {
    return std::unexpected(stage_failure(F::unpack, failure(R::io), m));
  }
  if (auto unpacked = unpack(archive.bytes, staging); !unpacked) {
    return std::unexpected(stage_failure(F::unpack, unpacked.error(), m));
  }
  // Written before the promotion, so the marker arrives at the final place together with the files
  // it speaks for.
  if (auto marked = write_marker_atomically(staging, archive.fingerprint); !marked) {
    return std::unexpected(stage_failure(F::marker_publication, marked.error(), m));
  }
  // Reads back what was written, so that a faulty unpack is caught while it is still under its
  // staging name.
  auto staged = verify_installed_tree(staging, *manifest);
  if (!staged) return std::unexpected(stage_failure(F::staging_validation, staged.error(), m));
  if (auto moved = promotion::promote_directory(staging, installed); !moved) {
    IntegrityError p = counted(R::io, staged->expected, staged->observed);
    p.promotion = moved.error();
    log::warn(kTarget, "Rarur extension promotion failed; {} staging={} destination={}; action=withhold",
              moved.error().text(), sentry_init::redact_detail(staging.string()),
              sentry_init::redact_detail(installed.string()));
    return std::unexpected(stage_failure(F::promote, p, m));
  }
  // The staging check spoke of another path and an earlier moment, so the folder is proven again
  // where it will be used. The counts returned are those of this check.
  auto published = verify_managed_extension_tree(extensions, installed, *manifest);
  if (!published) return std::unexpected(stage_failure(F::post_publish_validation, published.error(), m));
  log::info(kTarget,
            "Rarur extension installed and verified; proof=exact_manifest expected_entries={} observed_entries={}",
            published->expected, published->observed);
  // Follows up the pending report sent before the quarantine with the same reason, now marked as
  // succeeded. A first install has no earlier failure and sends nothing.
  if (found) {
    capture_event(F::verify_installed, *found, IntegrityAction::quarantine_and_repair, true, m,
                  RepairOutcome::succeeded);
  }
  return Verified{std::move(*manifest), *published};
}

// --- Diagnostic -------------------------------------------------------------------

std::string_view as_str(IntegrityFailure f) {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "verify_trust_root",   "verify_installed", "verify_before_return",
      "marker_publication",  "quarantine",       "unpack",
      "staging_validation",  "promote",          "post_publish_validation",
      "registry_publication"};
  return kTexts[static_cast<std::size_t>(f)];
}

std::string_view as_str(IntegrityAction a) {
  static constexpr std::array<std::string_view, 3> kTexts = {"withhold", "quarantine_and_repair", "continue_verified"};
  return kTexts[static_cast<std::size_t>(a)];
}

std::string_view as_str(RepairOutcome o) {
  static constexpr std::array<std::string_view, 5> kTexts = {"pending", "failed", "degraded", "succeeded",
                                                             "not_attempted"};
  return kTexts[static_cast<std::size_t>(o)];
}

// Only a trust root failure carries its own stage; for other kinds not_applicable is sent,
// whatever the error's stage field holds.
void capture_event(IntegrityFailure failure_kind, const IntegrityError& error, IntegrityAction action,
                   bool exact_manifest_proof, MarkerState marker, RepairOutcome outcome) {
  const auto& provenance = updater::diagnostics::extension_integrity_launch_provenance();
  sentry_init::ExtensionIntegrityEvent event{
      .failure = as_str(failure_kind),
      .reason = as_str(error.reason),
      .action = as_str(action),
      .exact_manifest_proof = exact_manifest_proof,
      .marker_state = marker,
      .repair_outcome = as_str(outcome),
      .trust_root_stage = failure_kind == IntegrityFailure::verify_trust_root ? as_str(error.stage)
                                                                              : as_str(TrustRootStage::not_applicable),
      .expected_entry_count = static_cast<std::uint16_t>(cap16(error.expected_entry_count)),
      .observed_entry_count = static_cast<std::uint16_t>(cap16(error.observed_entry_count)),
      .exe_kind = provenance.exe_kind,
      .exe_name_class = provenance.exe_name_class,
      .install_registration = provenance.install_registration,
  };
  // Filled in by verify_or_repair when moving a folder failed, in the quarantine or the promotion
  // step; other events go out without these details.
  if (error.promotion) {
    event.promotion = sentry_init::PromotionDetails{promotion::as_str(error.promotion->kind),
                                                    error.promotion->attempt_count, error.promotion->os_error_code};
  }
  sentry_init::capture_extension_integrity_event(event);
}

// Hands the error back after reporting it, so a caller can report and return in one expression and
// does not leave a failed step unreported. The report always says withhold, without proof.
IntegrityError stage_failure(IntegrityFailure failure_kind, IntegrityError error, MarkerState marker) {
  capture_event(failure_kind, error, IntegrityAction::withhold, false, marker, RepairOutcome::failed);
  return error;
}

// --- Published list ---------------------------------------------------------------

ActiveExtensions& active_extensions() {
  static auto* state = new ActiveExtensions();  // never destroyed: commands may answer during exit
  return *state;
}

// One flag shared by all callers, which reads false until some caller stores true.
std::atomic<bool>& rarur_url_allowed() {
  static std::atomic<bool> allowed{false};
  return allowed;
}

}  // namespace app_lib::core::extensions::integrity
