/*
 * Installs plugin folders into the store, refreshes installed plugins from the bundled copies, and
 * clears staging folders that interrupted installs left. An install reads the source manifest for
 * its id, takes that id's lock, measures the source and copies it to a hidden staging folder. From
 * then on only the copy counts: its signature is verified, its manifest read again, the Blender
 * step run, and the folder committed to its final place. Failures before the commit remove the
 * staging folder and leave the installed plugin untouched. Live staging names are kept in a shared
 * set so that the sweep does not delete an install under way.
 */
#include "src/core/plugins/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/sync.h"
#include "platform/desktop/app.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/plugins.h"
#include "src/core/plugins/signature.h"
#include "src/core/plugins/test_hooks.h"
#include "src/core/utf8.h"

namespace app_lib::core::plugins::installer {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

using Outcome = std::expected<std::string, std::string>;

// Guards the hook for both the install that reads it and the test that sets it.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to shared state, so hold hook_mutex for as long as the reference is used.
test_hooks::AfterManifestRead& after_manifest_read() {
  static auto& hook = *platform::lifetime::keep_until_exit<test_hooks::AfterManifestRead>();
  return hook;
}

// Copies the hook under the lock and calls it after release. Called with the lock held, a hook
// that sets another hook would block on the same mutex.
void run_after_manifest_read(const fs::path& source) {
  test_hooks::AfterManifestRead hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = after_manifest_read();
  }
  if (hook) hook(source);
}

// Without this two installs of one id could interleave their commits: one's
// rollback would move the other's fresh plugin aside and delete it while both
// report success.
std::shared_ptr<platform::async::Mutex> id_mutex(const std::string& id) {
  // The guard protects only the map, not the install. Entries are never erased, since a second
  // mutex for an id still in use would let two installs of it run together. The map grows by one
  // entry per distinct id.
  static std::mutex guard;
  static auto& mutexes =
      *platform::lifetime::keep_until_exit<std::map<std::string, std::shared_ptr<platform::async::Mutex>>>();
  std::lock_guard lock(guard);
  auto& m = mutexes[id];
  if (!m) m = std::make_shared<platform::async::Mutex>();
  return m;
}

// The staging folders of installs under way, which the leftover sweep passes over.
struct LiveStaging {
  // Take this before reading or changing folders. The sweep holds it throughout, so nothing called
  // from the sweep may create or destroy a LiveStagingName.
  std::mutex mu;
  std::set<fs::path> folders;
};

LiveStaging& live_staging() {
  static auto& live = *platform::lifetime::keep_until_exit<LiveStaging>();
  return live;
}

// Holds a staging name as live from before the folder exists until the install
// has removed or published it.
class LiveStagingName {
 public:
  explicit LiveStagingName(fs::path folder) : folder_(std::move(folder)) {
    std::lock_guard lock(live_staging().mu);
    live_staging().folders.insert(folder_);
  }
  LiveStagingName(const LiveStagingName&) = delete;
  LiveStagingName& operator=(const LiveStagingName&) = delete;
  ~LiveStagingName() {
    std::lock_guard lock(live_staging().mu);
    live_staging().folders.erase(folder_);
  }

 private:
  fs::path folder_;
};

// ".<id>.install-<uuid>": the uuid in its 8-4-4-4-12 lower-case form.
bool is_install_staging_name(std::string_view name) {
  constexpr std::string_view kMark = ".install-";
  if (!name.starts_with('.')) return false;
  // The id lies between the leading dot and the last mark. In ".b.install-" followed by a uuid the
  // mark is at 2 and the id is one character long. A mark at 0 or 1 would leave no id, so it is
  // refused.
  const auto mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark < 2) return false;
  if (!is_valid_plugin_id(name.substr(1, mark - 1))) return false;
  const std::string_view uuid = name.substr(mark + kMark.size());
  // Thirty-two hex digits and four dashes make 36 characters, with the dashes at indexes 8, 13, 18
  // and 23.
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a file of a plugin folder is refused with when it is past its limit.
std::string too_large_text(std::string_view name, std::uint64_t limit) {
  // Only these fixed names are repeated in the message. Any other file is called "a plugin file",
  // so names chosen by the plugin do not reach the text.
  const bool known = name == kManifestFile || name == kSignatureFile || name == "handler.py";
  return fmt::format("{} is larger than {} bytes", known ? name : std::string_view("a plugin file"), limit);
}

// Reports one fixed warning and hands the specific text to the caller alone. The result converts
// to any expected type here with a string error, so functions can return it directly.
std::unexpected<std::string> staging_failure(std::string_view message) {
  capture_store_warning("install_staging_failed", std::nullopt);
  return std::unexpected(std::string(message));
}

// Path `inner` lies inside `outer`, compared component by component.
bool is_within(const fs::path& outer, const fs::path& inner) {
  // Comparing components keeps /a/bc from counting as inside /a/b, which a text prefix test would
  // allow. A path counts as inside itself. The comparison is lexical, so pass resolved paths.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The source's sizes, looked at without opening anything, before anything of
// it is copied; the copy holds each file to its limit again as it reads.
std::expected<void, std::string> measure_source(const fs::path& source_root) {
  std::uint64_t total = 0;
  std::size_t entries = 0;
  // Folders still to visit wait on this list in place of recursion, so a deep tree does not use up
  // the call stack.
  std::vector<fs::path> folders{source_root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(std::string("failed to read plugin source"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(std::string("failed to read plugin source entry"));
      // Folders and special entries count too, not just files. The count rises before the test, so
      // exactly kPluginFolderEntries entries still pass.
      if (++entries > kPluginFolderEntries)
        return std::unexpected(fmt::format("plugin source holds more than {} entries", kPluginFolderEntries));
      // lstat describes a link itself and not its target. A link is therefore neither a folder to
      // enter nor a file to measure, and is left for the copy to refuse.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0)
        return std::unexpected(std::string("failed to inspect plugin source entry"));
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(it->path());
        continue;
      }
      // Anything else but a regular file the copy refuses with its own reason.
      if (!S_ISREG(st.st_mode)) continue;
      const std::string name = it->path().filename().native();
      // The limit by name applies only at the top of the source. A handler.py in a subfolder gets
      // the general file limit, and copy_tree_without_symlinks makes the same choice; keep the two
      // alike.
      const std::size_t limit = folder == source_root ? plugin_file_limit(name) : kPluginFileLimit;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > limit) return std::unexpected(too_large_text(name, limit));
      total += size;
      // Checked after every file, so the sum never exceeds the folder limit by more than one
      // file's limit and cannot wrap.
      if (total > kPluginFolderLimit)
        return std::unexpected(fmt::format("plugin source is larger than {} bytes", kPluginFolderLimit));
    }
  }
  return {};
}

// One file of the source into the staging folder, through one open of the
// source that neither follows a link nor waits on a FIFO; at most `limit`
// bytes, the source's permission bits kept.
std::expected<void, std::string> copy_source_file(const fs::path& from, const fs::path& to, std::size_t limit) {
  auto opened = platform::facts::open_regular_file(from, platform::facts::LastLink::refuse);
  if (!opened) {
    const std::error_code e = opened.error();
    if (e == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(std::string("plugin source must not contain symlinks"));
    if (e == std::errc::not_supported || e == std::errc::is_a_directory)
      return std::unexpected(std::string("plugin source contains an unsupported entry"));
    return std::unexpected(std::string("failed to copy plugin file"));
  }
  const std::string name = from.filename().native();
  if (opened->size > limit) return std::unexpected(too_large_text(name, limit));
  struct stat st {};
  // Taken from the open descriptor, so the mode belongs to the very file whose bytes are read,
  // even if the path now names another.
  if (::fstat(opened->fd.get(), &st) != 0) return std::unexpected(std::string("failed to copy plugin file"));
  // The mask drops write access for group and others and the set-id bits: 0664 becomes 0644 and
  // 04755 becomes 0755. The umask may remove more. O_EXCL makes an existing target an error, so
  // nothing already staged is overwritten.
  platform::facts::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0755));
  if (!out.valid()) return std::unexpected(std::string("failed to copy plugin file"));
  std::array<char, 65536> buffer{};
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(opened->fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("failed to copy plugin file"));
    if (n == 0) break;
    // Counted before writing, so the target never receives more than the limit. A failure can
    // leave a partial file, which goes when the caller removes the staging folder.
    copied += static_cast<std::uint64_t>(n);
    // The file grew since it was measured.
    if (copied > limit) return std::unexpected(too_large_text(name, limit));
    std::string_view left(buffer.data(), static_cast<std::size_t>(n));
    // A write may take only part of the buffer, so the rest is offered again. A result of 0 is
    // treated as a failure, or the loop might never end.
    while (!left.empty()) {
      ssize_t w = ::write(out.get(), left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(std::string("failed to copy plugin file"));
      left.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  return {};
}

// The id has passed is_valid_plugin_id by the time read_source_manifest returns this, so it can be
// used as a folder name.
struct Manifest {
  std::string id;
  std::optional<BlenderExtension> extension;
};

// A manifest, read through one open that neither follows a link nor waits on
// a FIFO, within its limit.
std::expected<std::string, std::string> read_manifest_text(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kManifestLimit, platform::facts::LastLink::refuse);
  if (!text) {
    const std::error_code e = text.error();
    if (e == std::errc::file_too_large) return std::unexpected(too_large_text(kManifestFile, kManifestLimit));
    if (e == std::errc::too_many_symbolic_link_levels || e == std::errc::not_supported ||
        e == std::errc::is_a_directory)
      return std::unexpected(std::string("plugin.json must be a regular file and must not be a symlink"));
    return std::unexpected(std::string("plugin.json is unreadable"));
  }
  // Checked before parsing, so bytes that are not UTF-8 are reported as an unreadable file and not
  // as bad JSON.
  if (!utf8::valid(*text)) return std::unexpected(std::string("plugin.json is unreadable"));
  return std::move(*text);
}

// Used twice per install, on the source and then on the staged copy. Each failure here has already
// been reported through staging_failure, so callers pass the error on without reporting it again.
std::expected<Manifest, std::string> read_source_manifest(const fs::path& source) {
  auto text = read_manifest_text(source / kManifestFile);
  if (!text) return staging_failure(text.error());
  auto value = platform::json::parse_or_discarded(*text);
  if (value.is_discarded()) return staging_failure("plugin.json is not valid JSON");
  const auto id = value.is_object() ? value.find("id") : value.end();
  if (!value.is_object() || id == value.end() || !id->is_string() || !is_valid_plugin_id(id->get<std::string>()))
    return staging_failure("plugin.json has an invalid id");
  Manifest m{id->get<std::string>(), std::nullopt};
  // An extension that is not an object, or lacks a string repo or id, is ignored here. The plugin
  // then installs without a Blender step.
  if (auto ext = value.find("blenderExtension"); ext != value.end() && ext->is_object()) {
    auto repo = ext->find("repo");
    auto ext_id = ext->find("id");
    if (repo != ext->end() && ext_id != ext->end() && repo->is_string() && ext_id->is_string())
      m.extension = BlenderExtension{repo->get<std::string>(), ext_id->get<std::string>()};
  }
  return m;
}

// Turns the kind of failure into fixed text for the user. The last return covers a value outside
// the enum.
std::string commit_message(fs_staged_dir::CommitStagedDirErrorKind kind) {
  using K = fs_staged_dir::CommitStagedDirErrorKind;
  switch (kind) {
    case K::InvalidDestination: return "existing plugin destination is not a regular directory";
    case K::InspectDestination: return "failed to inspect existing plugin destination";
    case K::PrepareBackup: return "failed to prepare existing plugin replacement";
    case K::Publish:
    case K::BackupCleanup: return "failed to publish staged plugin";
  }
  return "failed to publish staged plugin";
}

// Steps after the manifest was read: stage, verify, Blender, commit.
awaitable<Outcome> install_locked(fs::path root, fs::path source, Manifest manifest, BlenderStep blender,
                                  fs_staged_dir::StagedDirOps ops) {
  // A copy of its own, because the manifest is replaced further down while the id goes on naming
  // the folders and warnings.
  const std::string id = manifest.id;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    capture_store_warning("root_create_failed", std::nullopt);
    co_return staging_failure("failed to create plugin store");
  }
  // create_directories accepts an existing link to a folder, so the root itself is examined
  // without following links.
  const auto root_st = fs::symlink_status(root, ec);
  if (ec) co_return staging_failure(kRootUnavailableText);
  if (!fs::is_directory(root_st))
    co_return staging_failure("plugin store root must be a directory and must not be a symlink");
  // The sweep builds its paths from the canonical root as well. The live set compares whole paths,
  // so a staging path spelled another way would not be found there and could be deleted.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) co_return staging_failure(kRootUnavailableText);

  // Done before the staging folder exists, so an oversized source is refused with nothing to clean
  // up.
  if (auto measured = measure_source(source); !measured) co_return staging_failure(measured.error());
  // The name must keep matching is_install_staging_name, or the sweep would no longer recognise
  // what an interrupted install leaves behind.
  const fs::path staging = canonical_root / fmt::format(".{}.install-{}", id, logging::sentry::uuid_v4());
  // Registered before the folder is created. In the other order a sweep could find the folder in
  // between and remove it.
  LiveStagingName live(staging);
  // create_directory returns false without an error when the folder already exists. That counts as
  // a failure too, and the folder is not removed since this install did not make it.
  if (!fs::create_directory(staging, ec) || ec) {
    capture_store_warning("staging_create_failed", id);
    co_return staging_failure("failed to stage plugin install");
  }
  if (auto copied = copy_tree_without_symlinks(source, source, staging); !copied) {
    remove_staging_dir(staging);
    co_return staging_failure(copied.error());
  }

  // Verifies the copy and not the source, so a later change to the source cannot alter what was
  // checked.
  if (auto verified = signature::verify_plugin_folder(staging); !verified) {
    remove_staging_dir(staging);
    capture_store_warning(signature::code(verified.error()), safe_plugin_detail(id));
    co_return std::unexpected(std::string(signature::message(verified.error())));
  }

  // The source may have changed after the first read: what gets installed,
  // and the extension Blender receives, is what the signature covered.
  auto staged = read_source_manifest(staging);
  // The lock and the destination belong to the first id. If the source changed from a to b between
  // the reads, going on would put plugin b in folder a, so the install stops.
  if (staged && staged->id != id) staged = staging_failure("plugin.json has an invalid id");
  if (!staged) {
    remove_staging_dir(staging);
    co_return std::unexpected(staged.error());
  }
  manifest = std::move(*staged);

  // Runs before the commit, so a failed Blender step leaves the previously installed plugin in
  // place. The id's lock stays held meanwhile, and another install of the same id waits.
  if (manifest.extension) {
    auto installed = co_await blender(*manifest.extension, id);
    if (!installed) {
      remove_staging_dir(staging);
      co_return std::unexpected(installed.error());
    }
  }

  const fs::path destination = root / id;
  // The backup mark differs from the staging mark, so the sweep never takes a backup for a
  // leftover. It may be the only copy of the old plugin.
  const fs::path backup = root / fmt::format(".{}.backup-{}", id, logging::sentry::uuid_v4());
  auto committed = fs_staged_dir::commit_staged_dir_with(staging, destination, backup, false, ops);
  if (!committed) {
    // A failed rollback gets its own warning besides the commit failure, as the two call for
    // different action.
    if (committed.error().rollback_error) capture_store_warning("replacement_rollback_failed", id);
    remove_staging_dir(staging);
    capture_store_warning("commit_failed", id);
    co_return std::unexpected(commit_message(committed.error().kind));
  }
  // The new plugin is already in place here. A backup that could not be removed is only logged,
  // and the install still succeeds.
  if (committed->warning) {
    capture_store_warning("backup_cleanup_failed", id);
    log::warn(kLogTarget, "[plugins] installed plugin but could not remove its private backup: {}",
              committed->warning->message());
  }
  co_return id;
}

}  // namespace

// Returns how many folders it removed. A root that cannot be resolved or read gives 0 and no
// error.
std::size_t sweep_install_leftovers(const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return 0;
  // Held for the whole sweep: no install can take a name while it runs.
  std::lock_guard lock(live_staging().mu);
  std::size_t removed = 0;
  fs::directory_iterator it(canonical_root, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    if (!is_install_staging_name(folder.filename().native())) continue;
    if (live_staging().folders.contains(folder)) continue;
    struct stat st {};
    // Only a real folder owned by the current user is removed. lstat makes sure a link with a
    // matching name is skipped and not followed.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // One folder that cannot be removed is logged and not counted, and the sweep carries on with
    // the next.
    if (auto gone = fs_staged_dir::remove_dir_tolerant(folder); !gone) {
      log::warn(kLogTarget, "[plugins] failed to clean an interrupted install's staging directory: {}",
                gone.error().message());
      continue;
    }
    ++removed;
    log::info(kLogTarget, "[plugins] removed an interrupted install's staging directory {}",
              folder.filename().string());
  }
  return removed;
}

// Returns nothing on purpose: the caller is already reporting its own error, and a cleanup failure
// must not replace it. A folder left here can be removed by a later sweep, once its name is no
// longer live.
void remove_staging_dir(const fs::path& path) {
  if (auto removed = fs_staged_dir::remove_dir_tolerant(path); !removed) {
    capture_store_warning("staging_cleanup_failed", std::nullopt);
    log::warn(kLogTarget, "[plugins] failed to clean a private staging directory: {}", removed.error().message());
  }
}

// source_root must be canonical, because every entry is resolved and then compared with it. The
// function calls itself for each subfolder with the same two roots. On failure the partial copy
// stays for the caller to remove.
std::expected<void, std::string> copy_tree_without_symlinks(const fs::path& source_root, const fs::path& folder,
                                                            const fs::path& staging_root) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(std::string("failed to read plugin source"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(std::string("failed to read plugin source entry"));
    const fs::path entry = it->path();
    const auto st = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(std::string("failed to inspect plugin source entry"));
    // Tested before canonical, which would replace the link by its target and hide it.
    if (fs::is_symlink(st)) return std::unexpected(std::string("plugin source must not contain symlinks"));
    const fs::path canonical = fs::canonical(entry, ec);
    if (ec) return std::unexpected(std::string("failed to resolve plugin source entry"));
    if (!is_within(source_root, canonical))
      return std::unexpected(std::string("plugin source entry escapes the source directory"));
    // The position below the source is carried over: with source /s/p, the entry /s/p/a/b.py gives
    // a/b.py and lands at a/b.py under the staging root.
    const fs::path relative = canonical.lexically_relative(source_root);
    if (relative.empty()) return std::unexpected(std::string("plugin source entry escapes the source directory"));
    for (const auto& part : relative) {
      if (part.empty() || part == "." || part == ".." || part.has_root_path())
        return std::unexpected(std::string("plugin source entry escapes the source directory"));
    }
    const fs::path target = staging_root / relative;
    if (!is_within(staging_root, target))
      return std::unexpected(std::string("plugin source entry escapes the staging directory"));
    if (fs::is_directory(st)) {
      // Created with default permissions; only files take their mode from the source. An existing
      // target is an error.
      if (!fs::create_directory(target, ec) || ec)
        return std::unexpected(std::string("failed to create staged plugin directory"));
      if (auto inner = copy_tree_without_symlinks(source_root, entry, staging_root); !inner) return inner;
    } else if (fs::is_regular_file(st)) {
      const std::size_t limit = folder == source_root ? plugin_file_limit(entry.filename().native()) : kPluginFileLimit;
      // The entry's type was read from its path, which may change before the open.
      // copy_source_file checks again on what it opens.
      if (auto copied = copy_source_file(entry, target, limit); !copied) return copied;
    } else {
      return std::unexpected(std::string("plugin source contains an unsupported entry"));
    }
  }
  return {};
}

// The common route for user installs and bundled refreshes. A failed root gives one fixed text,
// and the root's own error is not passed on.
awaitable<Outcome> install_plugin_from_source(std::expected<fs::path, std::string> root, fs::path source,
                                              BlenderStep blender, fs_staged_dir::StagedDirOps ops) {
  if (!root) {
    capture_store_warning("root_unavailable", std::nullopt);
    co_return std::unexpected(std::string(kRootUnavailableText));
  }
  std::error_code ec;
  // Looks at the source path itself, so a link to a folder is refused. canonical then resolves
  // links in the parent folders, which the copy's checks rely on.
  const auto st = fs::symlink_status(source, ec);
  if (ec || !fs::exists(st)) co_return staging_failure("plugin source is unavailable");
  if (!fs::is_directory(st)) co_return staging_failure("plugin source must be a directory and must not be a symlink");
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) co_return staging_failure("plugin source is unavailable");
  // The manifest has to be read before locking, since its id chooses the lock. The source can
  // change while this install waits, which is why the staged copy is read again.
  auto manifest = read_source_manifest(canonical_source);
  if (!manifest) co_return std::unexpected(manifest.error());
  run_after_manifest_read(canonical_source);

  auto mutex = id_mutex(manifest->id);
  // The lock lives in this coroutine's frame until install_locked has finished, so it covers
  // staging, Blender and commit together.
  auto held = co_await mutex->lock();
  co_return co_await install_locked(*root, canonical_source, std::move(*manifest), std::move(blender), ops);
}

// The app is taken by reference and read when the awaitable first runs, so it must live at least
// until then.
awaitable<Outcome> install_plugin_from_path(const platform::desktop::AppHandle& app, fs::path source) {
  co_return co_await install_plugin_from_source(plugins_root(app), std::move(source), default_blender_step(app));
}

// The id is checked before it becomes part of a path. A bundled folder that is itself a link is
// refused, because its status is read without following it.
std::expected<fs::path, std::string> resolve_bundled_plugin_source(const fs::path& resources_plugins,
                                                                   std::string_view id) {
  if (!is_valid_plugin_id(id)) return std::unexpected(std::string("invalid plugin id"));
  const fs::path folder = resources_plugins / std::string(id);
  std::error_code ec;
  const auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(st)) return std::unexpected(std::string("bundled plugin resource is unavailable"));
  return folder;
}

std::optional<fs::path> bundled_plugins_folder_of(const platform::desktop::AppHandle& app) {
  // An empty variable counts as unset. The resources/plugins part is added to either base, so a
  // value of /opt/q gives /opt/q/resources/plugins.
  const std::string over = platform::facts::env_or("QUORREL_RESOURCE_DIR", "");
  const fs::path base = over.empty() ? app.resource_dir() : fs::path(over);
  if (base.empty()) return std::nullopt;
  return base / "resources" / "plugins";
}

// Works in two passes: it gathers every id whose version differs, then installs them one after
// another. Only plugins already in the store are considered, so a bundled plugin that is not
// installed is not added. Without a root or a shipped folder it does nothing.
awaitable<void> refresh_bundled_plugins_at(std::expected<fs::path, std::string> root, std::optional<fs::path> shipped,
                                           BlenderStep blender) {
  if (!root || !shipped) co_return;
  std::vector<std::string> candidates;
  for (const std::string& text : list_installed_plugins_at(*root)) {
    auto installed = platform::json::parse_or_discarded(text);
    if (!installed.is_object()) continue;
    auto id = installed.find("id");
    auto version = installed.find("version");
    if (id == installed.end() || version == installed.end() || !id->is_string() || !version->is_string()) continue;
    const fs::path shipped_manifest = *shipped / id->get<std::string>() / kManifestFile;
    auto shipped_text = read_manifest_text(shipped_manifest);
    // A plugin with no readable bundled manifest under its id is left as it is, which covers
    // plugins from elsewhere.
    if (!shipped_text) continue;
    auto shipped_value = platform::json::parse_or_discarded(*shipped_text);
    if (!shipped_value.is_object()) continue;
    auto shipped_version = shipped_value.find("version");
    if (shipped_version == shipped_value.end() || !shipped_version->is_string()) continue;
    // Versions are compared as text for equality and not for order. An installed 2.0 with a
    // shipped 1.9 is a candidate and goes back to 1.9.
    if (shipped_version->get<std::string>() == version->get<std::string>()) continue;
    candidates.push_back(id->get<std::string>());
  }
  for (const std::string& id : candidates) {
    auto source = resolve_bundled_plugin_source(*shipped, id);
    if (!source) continue;
    // The Blender step is copied for each install; moving it would leave none for the next
    // candidate.
    auto installed = co_await install_plugin_from_source(root, *source, blender);
    // A failed refresh is reported and the loop goes on, so one bad plugin does not hold back the
    // others.
    if (!installed) {
      capture_store_warning("bundled_refresh_failed", id);
      log::warn(kLogTarget, "[plugins] could not refresh bundled plugin (plugin_id={}): {}", id, installed.error());
    } else {
      log::info(kLogTarget, "[plugins] refreshed bundled plugin to the shipped version (plugin_id={})", id);
    }
  }
}

// Takes the app by value, so the coroutine owns its copy and the caller need not keep one alive.
awaitable<void> refresh_bundled_plugins(platform::desktop::AppHandle app) {
  co_await refresh_bundled_plugins_at(plugins_root(app), bundled_plugins_folder_of(app), default_blender_step(app));
}

}  // namespace app_lib::core::plugins::installer

namespace app_lib::core::plugins::test_hooks {

// An empty function clears the hook. An install that has already copied the old hook still runs
// it.
void set_after_manifest_read(AfterManifestRead hook) {
  std::lock_guard lock(installer::hook_mutex());
  installer::after_manifest_read() = std::move(hook);
}

}  // namespace app_lib::core::plugins::test_hooks
