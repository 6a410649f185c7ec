/*
 * Brings the shipped extension archives from the resource folder into the data folder and
 * publishes the result twice, as JSON on disk and as a list in memory. A run first withdraws what
 * was published, takes the install lock, strips the agent's entry from the registry and proves the
 * agent package. The other archives follow: each is fingerprinted and extracted again when the
 * stored fingerprint differs. The agent tree is then checked once more before the registry is
 * written and the in-memory list and URL flag are set. A failure ends the run before those last
 * two are set.
 */
#include "src/core/setup/web_extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/app/commands.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/utf8.h"

namespace app_lib::core::setup::web_extensions {

namespace fs = std::filesystem;
namespace integrity = extensions::integrity;
using integrity::Checked;
using integrity::IntegrityAction;
using integrity::IntegrityError;
using integrity::IntegrityFailure;
using integrity::IntegrityReason;
using integrity::MarkerState;
using integrity::RepairOutcome;
using integrity::TrustRootStage;
using json = nlohmann::json;

namespace {

constexpr std::string_view kWebExtensionsLog = "app_lib::core::setup";
constexpr std::size_t kBlock = 8192;

// The entry counts keep their defaults, so text() prints 0 for both.
IntegrityError reason_only(IntegrityReason reason) { return IntegrityError{.reason = reason}; }

// Fills the first alternative of the cause, which is_integrity() tests by index; os_failure fills
// the second.
InstallExtensionsError withheld(IntegrityError e) { return InstallExtensionsError{std::move(e)}; }
InstallExtensionsError os_failure(std::string text) { return InstallExtensionsError{std::move(text)}; }

// The reports of the run: each sends the diagnostic and ends the run.
InstallExtensionsError registry_failure(IntegrityError e) {
  // The report reads `e` before the next statement moves it away. This variant serves the steps
  // before the agent package is proven; verified_registry_failure reports the same kind of failure
  // after the proof.
  integrity::capture_event(IntegrityFailure::registry_publication, e, IntegrityAction::withhold, false,
                           MarkerState::missing_or_invalid, RepairOutcome::failed);
  return withheld(std::move(e));
}
// Keeps the stage already set in the error, such as resource_dir from pre_install_path, where
// trust_root_failure below replaces it.
InstallExtensionsError pre_repair_trust_root_failure(IntegrityError e) {
  integrity::capture_event(IntegrityFailure::verify_trust_root, e, IntegrityAction::withhold, false,
                           MarkerState::not_checked, RepairOutcome::not_attempted);
  return withheld(std::move(e));
}
InstallExtensionsError trust_root_failure(IntegrityError e) {
  // The callers fail while going through the packages folder, so the stage is overwritten whatever
  // the error carried.
  e.stage = TrustRootStage::bundled_extension_scan;
  integrity::capture_event(IntegrityFailure::verify_trust_root, e, IntegrityAction::withhold, false,
                           MarkerState::not_checked, RepairOutcome::not_attempted);
  return withheld(std::move(e));
}
InstallExtensionsError verified_registry_failure(IntegrityError e) {
  integrity::capture_event(IntegrityFailure::registry_publication, e, IntegrityAction::withhold, true,
                           MarkerState::current, RepairOutcome::failed);
  return withheld(std::move(e));
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// unique_ptr runs these deleters for a non-null handle on every return, so the early exits below
// need no cleanup of their own.
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Null when libarchive cannot allocate the reader or open the file. A file that opens may still
// turn out to be no tar once its first header is read, so callers check that status too.
std::unique_ptr<archive, ArchiveReadFree> open_tgz_file(const fs::path& path) {
  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) return nullptr;
  return a;
}

// The parsed "package.json" of a shipped archive, when it has a readable one.
std::optional<json> read_package_manifest(const fs::path& archive_path) {
  auto a = open_tgz_file(archive_path);
  if (!a) return std::nullopt;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    // A fatal status comes back on every later call, so going on after it would loop forever.
    // Lesser failures only skip to the next header.
    if (rc == ARCHIVE_EOF || rc == ARCHIVE_FATAL) return std::nullopt;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) continue;
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    const std::string name = utf8::lossy(raw);
    // The first entry with either name decides: if it cannot be read or parsed, later entries are
    // not tried.
    if (name != "package/package.json" && name != "package.json") continue;
    std::string content;
    char buf[kBlock];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    // Checked before parsing, so a manifest with broken UTF-8 counts as unreadable and install_one
    // skips its archive.
    if (!utf8::valid(content)) return std::nullopt;
    auto parsed = platform::json::parse_or_discarded(content);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
}

// The fallback covers a manifest that is no object, a missing key and a value that is no string,
// so a number under "version" reads as the fallback instead of throwing.
std::string manifest_string(const json& manifest, const char* key, std::string_view fallback = "") {
  if (!manifest.is_object()) return std::string(fallback);
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Hashes the archive file itself, in blocks, not the extracted files. The result is "sha256:" and
// 64 lower-case hex digits, 71 characters in all, and install_one compares it byte for byte with
// the stored text.
std::expected<std::string, std::string> fingerprint_of(const fs::path& path) {
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) return std::unexpected(os_text(opened.error().value()));
  integrity::Fd fd(opened->fd.release());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  char buf[kBlock];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_text(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string out = "sha256:";
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// The archive path without its first component, or nothing when the entry is
// the top folder itself or would leave the package folder.
std::optional<fs::path> inner_path(std::string_view raw) {
  const fs::path p(raw);
  // "package/lib/main.js" gives "lib/main.js"; "package/" and "package" give nothing, since no
  // step is left after the first. "package/../../escaped.js" is refused at its first "..", before
  // anything is joined to a folder.
  if (p.is_absolute()) return std::nullopt;
  fs::path rest;
  bool first = true;
  for (const auto& part : p) {
    if (first) {
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_directory()) return std::nullopt;
    rest /= part;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Whether `rel` below `root` is, or passes through, a symbolic link that an
// earlier entry wrote: writing there could land outside the package folder.
bool crosses_link(const fs::path& root, const fs::path& rel) {
  // Tests each prefix in turn: for "out/through.js" first root/out, then root/out/through.js.
  // lstat looks at the link itself, and a step that does not exist yet counts as no link, so new
  // folders pass.
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

std::expected<void, std::string> extract_package(const fs::path& archive_path, const fs::path& folder) {
  auto a = open_tgz_file(archive_path);
  if (!a) return std::unexpected(std::string("Failed to open archive ") + archive_path.string());
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  // Links inside the package folder are checked entry by entry (crosses_link);
  // libarchive's own link check would also refuse a data folder whose path
  // holds a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Unlike the manifest scan, extraction stops at a bad header, because a package with entries
    // missing must not get a fingerprint.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(a.get())));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    auto rel = inner_path(raw);
    // A refused entry is dropped without failing the package; libarchive passes over its unread
    // data at the next header. The link check has to run per entry, since an earlier entry may
    // have just created the link.
    if (!rel || crosses_link(folder, *rel)) continue;
    // From here the entry carries its full destination. `rel` is a copy of its own, so it stays
    // usable after the entry's name is replaced.
    archive_entry_set_pathname(entry, (folder / *rel).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      // A hard link names its target by archive path, so the target goes through the same
      // stripping and link check as the entry: "package/a" becomes folder/a. Unchanged, it would
      // be looked up relative to the working directory.
      auto target = inner_path(link);
      if (!target || crosses_link(folder, *target)) continue;
      archive_entry_set_hardlink(entry, (folder / *target).c_str());
    }
    // An archive need not list a folder before the files in it.
    std::error_code ec;
    fs::create_directories((folder / *rel).parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(std::string(archive_error_string(out.get())));
    }
    // Entries without content, such as folders and links, skip the copy loop. The offset is passed
    // along with each block, so holes in a sparse file stay at their place.
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(a.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(a.get())));
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(std::string(archive_error_string(out.get())));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(std::string(archive_error_string(out.get())));
    }
  }
  // Closing applies folder times and permissions that libarchive holds back until all entries are
  // written, so it can still fail after the last entry went well.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(out.get())));
  return {};
}

// A plain write over an earlier file. The folder was just filled from the
// archive, so a link at the name is refused rather than written through.
std::expected<void, std::string> write_fingerprint(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes a link at the name fail with ELOOP. O_NONBLOCK keeps the open from hanging on
  // a FIFO without a reader and changes nothing for a regular file.
  integrity::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(os_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO; otherwise the loop would spin without progress.
    if (n <= 0) return std::unexpected(os_text(n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of close is checked because some file systems report a failed write only there.
  if (::close(fd.release()) != 0) return std::unexpected(os_text(errno));
  return {};
}

// Callers need no reason for a failure: for a fingerprint, nothing means no match and a new
// extraction; for the registry, it means there is no list to keep. The limit is 16 << 20, or
// 16777216 bytes.
std::optional<std::string> read_text(const fs::path& path) {
  // Manifests and the installed list; anything this large is not one.
  auto text = platform::facts::read_small_file(path, 16u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Handles one item of the shipped packages folder; an entry for the list
// when the package is installed.
std::expected<std::optional<json>, InstallExtensionsError> install_one(const fs::path& item,
                                                                       const fs::path& trusted_path,
                                                                       const fs::path& extensions, bool clean) {
  // The comparison is case-sensitive, so "upper.TGZ" is passed over. The trusted archive is left
  // out because verify_or_repair has already dealt with it.
  if (item.extension() != ".tgz" || item == trusted_path) return std::nullopt;
  auto manifest = read_package_manifest(item);
  if (!manifest) {
    log::warn(kWebExtensionsLog, "Skipping unreadable unrelated bundled extension archive");
    return std::nullopt;
  }
  if (!manifest->is_object() || !manifest->contains("name") || !(*manifest)["name"].is_string()) {
    log::warn(kWebExtensionsLog, "Skipping unrelated bundled extension without a package name");
    return std::nullopt;
  }
  const std::string name = (*manifest)["name"].get<std::string>();
  // This name belongs to the trusted archive alone. A second archive claiming it ends the whole
  // run, where other unusable archives are merely skipped.
  if (name == integrity::kRarurPackageName) {
    return std::unexpected(trust_root_failure(reason_only(IntegrityReason::duplicate_path)));
  }
  if (name == "@quorrel/claude-agent") {
    log::warn(kWebExtensionsLog, "Ignoring stale legacy Quorrel agent extension package; using {}",
              integrity::kRarurPackageName);
    return std::nullopt;
  }
  // The name becomes the folder that is removed and extracted into: a name
  // that leaves the extensions folder, or names it or another package's folder
  // by a second spelling ("." or an empty step), is no package of its own.
  const fs::path name_path(name);
  const auto odd_step = [](const fs::path& p) { return p.empty() || p == "." || p == ".."; };
  // An absolute name would replace the extensions folder when joined to it. Walking a path folds
  // repeated slashes, so "@quorrel//rarur-agent" shows the same steps as the plain spelling and
  // only the text search finds it.
  if (name.empty() || name_path.is_absolute() || name.find("//") != std::string::npos || name.ends_with('/') ||
      std::any_of(name_path.begin(), name_path.end(), odd_step)) {
    return std::nullopt;
  }
  auto fingerprint = fingerprint_of(item);
  if (!fingerprint) return std::unexpected(os_failure(fingerprint.error()));
  const fs::path folder = extensions / name_path;
  const std::string entry_file = manifest_string(*manifest, "main", integrity::kDefaultEntryFile);
  bool matches = false;
  if (!clean) {
    auto stored = read_text(folder / integrity::kMarkerName);
    std::error_code ec;
    // Both conditions are needed: the stored text must equal the new fingerprint exactly, and the
    // entry file must still be there. Edits to installed files go unnoticed here, as the
    // fingerprint covers only the archive. An error from exists counts as absent and leads to a
    // new extraction.
    matches = stored && *stored == *fingerprint && fs::exists(folder / entry_file, ec);
  }
  if (matches) {
    log::info(kWebExtensionsLog, "Extension '{}' fingerprint matches; skipping reinstall", name);
  } else {
    std::error_code ec;
    // The old folder goes first, so files that the new archive no longer holds do not linger, and
    // links from an earlier extraction cannot affect this one.
    fs::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_failure(ec.message()));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_failure(ec.message()));
    if (auto extracted = extract_package(item, folder); !extracted) {
      return std::unexpected(os_failure(extracted.error()));
    }
    // Written after extraction. A run that stops midway leaves no matching fingerprint, and the
    // next run extracts the package again.
    if (auto written = write_fingerprint(folder / integrity::kMarkerName, *fingerprint); !written) {
      return std::unexpected(os_failure(written.error()));
    }
    log::info(kWebExtensionsLog, "Installed extension '{}'", name);
  }
  // Reached by kept and by freshly extracted packages alike, since the list is rebuilt from
  // nothing in each run.
  return extension_registry_entry(name, folder,
                                  {entry_file, manifest_string(*manifest, "description"),
                                   manifest_string(*manifest, "version"), manifest_string(*manifest, "productName")});
}

// Leaves the list absent, which is a different state from an empty list. The exclusive lock keeps
// readers out during the change.
void set_absent() {
  auto& active = integrity::active_extensions();
  std::unique_lock lock(active.mu);
  active.list.reset();
}

}  // namespace

// The cause holds one of two types, so once the integrity case is ruled out the plain string can
// be taken without a further test.
std::string InstallExtensionsError::text() const {
  if (const auto* e = std::get_if<IntegrityError>(&cause)) {
    return fmt::format("Rarur extension withheld: integrity_reason={} expected_entries={} observed_entries={}",
                       integrity::as_str(e->reason), e->expected_entry_count, e->observed_entry_count);
  }
  return std::get<std::string>(cause);
}

// nlohmann::json sorts object keys by default, so the text written to disk does not depend on the
// order used here.
json extension_registry_entry(std::string_view name, const fs::path& folder, const PackageMetadata& metadata) {
  return json{{"active", true},
              {"description", metadata.description},
              {"name", std::string(name)},
              {"origin", utf8::path_text(folder)},
              {"productName", metadata.product_name},
              {"url", utf8::path_text(folder / metadata.main)},
              {"version", metadata.version}};
}

std::optional<fs::path> resource_dir_of(const platform::desktop::AppHandle& app) {
  // The environment variable wins even without an application handle, and an empty value counts as
  // unset.
  const std::string over = platform::facts::env_or("QUORREL_RESOURCE_DIR", "");
  if (!over.empty()) return fs::path(over);
  if (!app) return std::nullopt;
  fs::path dir = app.resource_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// Only builds the path. Whether the folder exists shows later, when the trusted archive is looked
// for in it.
Checked<fs::path> pre_install_path(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) {
    return std::unexpected(
        IntegrityError{.stage = TrustRootStage::resource_dir, .reason = IntegrityReason::missing_bundle});
  }
  return *resource_dir / "resources" / "pre-install";
}

Checked<fs::path> pre_install_path(const platform::desktop::AppHandle& app) {
  return pre_install_path(resource_dir_of(app));
}

// Readers of `path` see either the whole old file or the whole new one, because the text is
// completed under another name and then renamed. An empty vector is written as "[]".
Checked<void> write_registry_atomically(const fs::path& path, const std::vector<json>& entries) {
  const std::string text = json(entries).dump(2);
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(reason_only(IntegrityReason::io));
  // The temporary file sits in the same folder as the target, since rename cannot cross file
  // systems. The random token with O_EXCL keeps two writers from sharing one file.
  std::string token = logging::sentry::uuid_v4();
  std::erase(token, '-');
  const fs::path temp = parent / fmt::format(".extensions.registry.{}.tmp", token);
  integrity::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(reason_only(IntegrityReason::io));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(reason_only(IntegrityReason::io));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so that after a crash the final name does not point at content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected(reason_only(IntegrityReason::io));
  fd = integrity::Fd();
  // Rename replaces a link standing at `path` itself and does not write to the link's target.
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(reason_only(IntegrityReason::io));
  return {};
}

std::expected<void, InstallExtensionsError> install_extensions(const RunOptions& options) {
  // This name hides the namespace `extensions` in plain expressions, but lookup before `::`
  // ignores variables, so extensions::install_lock below still resolves.
  const fs::path& extensions = options.extensions;
  // 1. Nothing stays published while the run is under way.
  integrity::rarur_url_allowed().store(false);
  set_absent();

  // 2. A real folder, never a link.
  {
    // Only a missing folder is created; any other lstat error ends the run. The second lstat is
    // needed to fill `st` for the type check below.
    struct stat st {};
    if (::lstat(extensions.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(registry_failure(reason_only(IntegrityReason::io)));
      std::error_code ec;
      fs::create_directories(extensions, ec);
      if (ec || ::lstat(extensions.c_str(), &st) != 0) {
        return std::unexpected(registry_failure(reason_only(IntegrityReason::io)));
      }
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(registry_failure(reason_only(IntegrityReason::unsafe_entry)));
  }

  // 3. Held until the run ends on any path.
  const auto lock = extensions::install_lock::acquire(extensions / ".extensions-install.lock", options.lock);

  // 4. The coding-agent entry leaves the registry until it is proven again.
  const fs::path registry = extensions / "extensions.json";
  {
    // The other packages' entries survive in their old order. A missing registry leaves this
    // empty, and the write below then creates the file with an empty array.
    std::vector<json> kept;
    auto text = read_text(registry);
    auto parsed = text ? platform::json::parse_or_discarded(*text) : json(json::value_t::discarded);
    if (parsed.is_array()) {
      for (auto& e : parsed) {
        const bool agent = e.is_object() && e.contains("name") && e["name"] == integrity::kRarurPackageName;
        if (!agent) kept.push_back(std::move(e));
      }
    } else if (std::error_code ec; fs::symlink_status(registry, ec).type() != fs::file_type::not_found) {
      // The registry is rewritten below; what the user had there is kept aside.
      auto aside = platform::facts::set_aside_corrupt(registry);
      if (!aside) return std::unexpected(registry_failure(reason_only(IntegrityReason::io)));
      log::warn(kWebExtensionsLog, "[extensions] unreadable {} set aside as {}", registry.string(),
                aside->filename().string());
    }
    // Written before the trust root is examined, so a run that fails later leaves a registry
    // without the agent but with the other entries it had.
    if (auto written = write_registry_atomically(registry, kept); !written) {
      return std::unexpected(registry_failure(written.error()));
    }
  }

  // 5, 6. The trust root.
  auto folder = pre_install_path(options.resource_dir);
  if (!folder) return std::unexpected(pre_repair_trust_root_failure(folder.error()));
  auto trusted = integrity::trusted_rarur_archive(*folder, options.anchor);
  if (!trusted) return std::unexpected(pre_repair_trust_root_failure(trusted.error()));

  // 7. A run that waited finds the packages just installed by the other one.
  const bool clean = options.clean && !lock.waited;
  log::info(kWebExtensionsLog, "Installing extensions. Clean up: {}", clean || std::getenv("IS_CLEAN") != nullptr);

  // 8, 9.
  auto verified = integrity::verify_or_repair(extensions, *trusted);
  // Unlike the failures around it, this one is passed on without an event being sent here.
  if (!verified) return std::unexpected(withheld(verified.error()));
  const fs::path agent_folder = extensions / "@quorrel" / "rarur-agent";
  std::vector<json> entries;
  // The agent goes in first; the others follow in directory order, which the standard leaves
  // unspecified.
  entries.push_back(extension_registry_entry(integrity::kRarurPackageName, agent_folder,
                                             {verified->manifest.main, verified->manifest.description,
                                              verified->manifest.version, verified->manifest.product_name}));

  // 10. The other shipped packages.
  {
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return std::unexpected(trust_root_failure(reason_only(IntegrityReason::io)));
    // When increment fails, the iterator becomes the end iterator and the loop stops, so the check
    // after the loop is the one that catches a folder read only in part.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(trust_root_failure(reason_only(IntegrityReason::io)));
      auto one = install_one(it->path(), trusted->path, extensions, clean);
      // The first failing package ends the run. Those extracted before it stay on disk with their
      // fingerprints, so the next run without clean can keep them.
      if (!one) return std::unexpected(one.error());
      if (*one) entries.push_back(std::move(**one));
    }
    if (ec) return std::unexpected(trust_root_failure(reason_only(IntegrityReason::io)));
  }

  // 11. Once more, right before publishing.
  auto final_check = integrity::verify_managed_extension_tree(extensions, agent_folder, verified->manifest);
  // install_one has been removing and writing folders under the same root since the first proof,
  // so an earlier success says nothing about the tree as it stands now.
  if (!final_check) {
    const auto m = integrity::marker_state(agent_folder, trusted->fingerprint);
    integrity::capture_event(IntegrityFailure::post_publish_validation, final_check.error(), IntegrityAction::withhold,
                             false, m, RepairOutcome::failed);
    return std::unexpected(withheld(final_check.error()));
  }

  // 12, 13.
  if (auto written = write_registry_atomically(registry, entries); !written) {
    return std::unexpected(verified_registry_failure(written.error()));
  }
  {
    // The list appears in memory only after the file is in place. The flag is set while the mutex
    // is held, so whoever takes the mutex next does not find the new list with the flag still to
    // be raised.
    auto& active = integrity::active_extensions();
    std::unique_lock guard(active.mu);
    active.list = entries;
    integrity::rarur_url_allowed().store(true);
  }
  log::info(kWebExtensionsLog,
            "extensions.json atomically published with {} extension(s); Rarur proof=exact_manifest "
            "expected_entries={} observed_entries={}",
            entries.size(), final_check->expected, final_check->observed);
  return {};
}

std::expected<void, InstallExtensionsError> install_extensions(const platform::desktop::AppHandle& app, bool clean) {
  // The anchor and the lock options are not named here and keep their defaults; tests set them
  // through RunOptions.
  return install_extensions(RunOptions{.extensions = app::commands::get_vesk_data_folder_path() / "extensions",
                                       .resource_dir = resource_dir_of(app),
                                       .clean = clean});
}

}  // namespace app_lib::core::setup::web_extensions
