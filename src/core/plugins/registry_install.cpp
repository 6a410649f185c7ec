/*
 * Checks a downloaded plugin bundle and unpacks it into a temporary folder that deletes itself,
 * then hands that folder to the installer. Control runs from install_plugin_from_registry to
 * install_from_registry, which picks the catalog entry and downloads its bytes;
 * prepare_registry_bundle moves the digest check and unpacking onto a blocking thread. Inside the
 * archive code errors are bare RegistryErrorKind values; they become RegistryError on leaving the
 * synchronous step and plain text for the caller at the end. The digest must match before
 * libarchive sees a byte, and the BundleFolder must stay alive until the installer has finished.
 */
#include "src/core/plugins/registry_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <memory>
#include <set>
#include <system_error>

#include "platform/async/runtime.h"
#include "platform/desktop/app.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"

namespace app_lib::core::plugins::registry {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kWarningArea = "plugin_registry_install";

struct ReadDeleter {
  void operator()(struct ::archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct ::archive, ReadDeleter>;

std::unexpected<RegistryError> fail(RegistryErrorKind kind) { return std::unexpected(RegistryError{kind}); }

// Each byte becomes two digits, high half first: 0xaf gives b >> 4 = 10, 'a', then b & 15 = 15,
// 'f'. The result is 64 lowercase characters, and the caller compares it as text, so an uppercase
// digest would not match.
std::string sha256_lower_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The zip's central directory, read through the seekable reader.
Reader open_zip(std::string_view bytes) {
  // libarchive reads straight from the caller's memory without copying it, so the bytes must
  // outlive the returned Reader. On a failed open the unique_ptr frees the handle on the way out.
  Reader in(archive_read_new());
  if (!in) return nullptr;
  archive_read_support_format_zip_seekable(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return in;
}

// Accepts a single plain file name. The order decides which error is reported: "../a" is unsafe
// because ".." is met inside the loop, while "sub/a" gets through the loop with two components and
// is refused as nested.
std::expected<void, RegistryErrorKind> check_name(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.front() == '/') {
    return std::unexpected(RegistryErrorKind::ArchiveUnsafePath);
  }
  std::size_t components = 0;
  // The bound is <= so that the empty part after a trailing slash is still visited: "a/" yields
  // "a" and "", two components. For "a" the next start is 2, past the size of 1, and the loop
  // ends.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part == "." || part == "..") return std::unexpected(RegistryErrorKind::ArchiveUnsafePath);
    ++components;
    start = slash + 1;
  }
  if (name.back() == '/' || components > 1) return std::unexpected(RegistryErrorKind::ArchiveNestedPath);
  return {};
}

// Writes into `folder` as it goes and may return with some files already there. Cleaning up is
// left to the caller's BundleFolder.
std::expected<void, RegistryErrorKind> unpack(std::string_view bytes, const fs::path& folder) {
  // The central directory is counted before any entry is opened.
  Reader counting = open_zip(bytes);
  if (!counting) return std::unexpected(RegistryErrorKind::ArchiveMalformed);
  std::size_t entries = 0;
  for (;;) {
    struct ::archive_entry* entry = nullptr;
    const int r = archive_read_next_header(counting.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(RegistryErrorKind::ArchiveMalformed);
    // Sixteen entries pass; the seventeenth is refused while the folder is still empty.
    // Directories and links count as well, since the type is not looked at in this pass.
    if (++entries > kBundleMaxEntries) return std::unexpected(RegistryErrorKind::ArchiveUnsupportedEntry);
  }

  // A libarchive reader only moves forward, so the second pass needs a fresh one over the same
  // bytes.
  Reader in = open_zip(bytes);
  if (!in) return std::unexpected(RegistryErrorKind::ArchiveMalformed);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (;;) {
    struct ::archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry and is accepted; the codes below it are failures.
    if (r < ARCHIVE_WARN || archive_entry_is_encrypted(entry))
      return std::unexpected(RegistryErrorKind::ArchiveMalformed);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return std::unexpected(RegistryErrorKind::ArchiveSymlink);
    if (type != AE_IFREG && type != AE_IFDIR) return std::unexpected(RegistryErrorKind::ArchiveUnsupportedEntry);
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    const char* raw_name = utf8_name != nullptr ? utf8_name : archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
    // The name is checked first, so a directory called ".." is reported as unsafe. One with an
    // acceptable name still ends here, because the bundle has to be flat.
    if (type == AE_IFDIR) return std::unexpected(RegistryErrorKind::ArchiveNestedPath);
    // A repeated name is caught here, before O_EXCL would turn it into a write failure.
    if (!seen.insert(name).second) return std::unexpected(RegistryErrorKind::ArchiveUnsupportedEntry);
    // The announced size is an early refusal only. An entry may leave it out or state it wrongly,
    // so the loop below counts the bytes that really come out.
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > kBundleEntryLimit) {
      return std::unexpected(RegistryErrorKind::ArchiveEntryTooLarge);
    }
    const fs::path target = folder / name;
    // O_EXCL refuses a path that already exists and O_NOFOLLOW a link in the last component, so an
    // entry can only create a new file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(RegistryErrorKind::ArchiveWriteFailed);
    // `total` never exceeds kBundleTotalLimit, because an entry that passes its budget ends the
    // unpacking, so the subtraction cannot wrap. After two entries of 30 MiB the third has min(32,
    // 64 - 60) = 4 MiB left.
    const std::uint64_t budget = std::min(kBundleEntryLimit, kBundleTotalLimit - total);
    std::uint64_t written = 0;
    std::expected<void, RegistryErrorKind> outcome;
    char buffer[64 * 1024];
    for (;;) {
      // Never more than one byte past the limit that applies.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, budget + 1 - written));
      const la_ssize_t n = archive_read_data(in.get(), buffer, want);
      if (n < 0) {
        outcome = std::unexpected(RegistryErrorKind::ArchiveMalformed);
        break;
      }
      if (n == 0) break;
      for (la_ssize_t off = 0; off < n;) {
        // write may take fewer bytes than asked, so `off` advances by what was taken. An
        // interrupted call is repeated from the same offset.
        const ssize_t w = ::write(fd, buffer + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          outcome = std::unexpected(RegistryErrorKind::ArchiveMalformed);
          break;
        }
        off += w;
      }
      if (!outcome) break;
      written += static_cast<std::uint64_t>(n);
      if (written > budget) {
        // Past 32 MiB the entry itself is to blame; below that, the budget had been cut by what
        // earlier entries used.
        outcome = std::unexpected(written > kBundleEntryLimit ? RegistryErrorKind::ArchiveEntryTooLarge
                                                              : RegistryErrorKind::ArchiveTooLarge);
        break;
      }
    }
    // The loop leaves by break, not return, so the descriptor is closed on failure too. A close
    // error is recorded only if nothing failed earlier.
    if (::close(fd) != 0 && outcome) outcome = std::unexpected(RegistryErrorKind::ArchiveMalformed);
    if (!outcome) return outcome;
    total += written;
  }
  return {};
}

}  // namespace

BundleFolder::~BundleFolder() {
  // A moved-from object has an empty path and must delete nothing; the folder belongs to the
  // object it was moved into.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<BundleFolder, RegistryError> prepare_registry_bundle_sync(std::string_view bytes,
                                                                        std::string_view expected_sha256) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0 || sha256_lower_hex(bytes) != expected_sha256) {
    return fail(RegistryErrorKind::BundleDigestMismatch);
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(RegistryErrorKind::ArchiveWriteFailed);
  std::string templ = (tmp / "quorrel-plugin-bundle-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `templ` holds the real name afterwards. The
  // folder it creates is accessible to its owner alone.
  if (::mkdtemp(templ.data()) == nullptr) return fail(RegistryErrorKind::ArchiveWriteFailed);
  // Ownership is taken before unpacking starts, so a failed unpack removes the folder and whatever
  // was written to it.
  BundleFolder folder{fs::path(templ)};
  if (auto r = unpack(bytes, folder.path()); !r) return fail(r.error());
  return folder;
}

awaitable<std::expected<BundleFolder, RegistryError>> prepare_registry_bundle(std::string bytes,
                                                                              std::string expected_sha256) {
  auto handle = platform::async::Handle::try_current().value_or(async_runtime());
  auto job = handle.spawn_blocking([bytes = std::move(bytes), expected_sha256 = std::move(expected_sha256)] {
    // BundleFolder can be moved but not copied; the shared_ptr makes the job's result copyable. If
    // nobody collects it, releasing the last pointer deletes the folder.
    return std::make_shared<std::expected<BundleFolder, RegistryError>>(
        prepare_registry_bundle_sync(bytes, expected_sha256));
  });
  auto done = co_await job.join();
  // This covers the job itself failing. Digest and archive errors travel inside **done and reach
  // the caller unchanged.
  if (!done || !*done) co_return fail(RegistryErrorKind::ArchiveTaskFailed);
  co_return std::move(**done);
}

awaitable<std::expected<std::string, std::string>> install_from_registry(std::expected<fs::path, std::string> root,
                                                                         std::string id,
                                                                         installer::BlenderStep blender) {
  // Logs the error code with the id and returns the readable reason. It holds `id` by reference,
  // so `id` must not be moved from in this coroutine.
  auto refuse = [&id](RegistryError e) {
    capture_plugin_warning(kWarningArea, e.code(), safe_plugin_detail(id));
    return std::unexpected(std::string(e.reason()));
  };
  // An invalid id gets the same answer as an unknown one, before any network request.
  if (!is_valid_plugin_id(id)) co_return refuse(RegistryError{RegistryErrorKind::PluginNotFound});
  auto catalog = co_await fetch_catalog();
  if (!catalog) co_return refuse(catalog.error());
  auto entry = std::find_if(catalog->begin(), catalog->end(), [&](const CatalogEntry& e) { return e.id == id; });
  if (entry == catalog->end()) co_return refuse(RegistryError{RegistryErrorKind::PluginNotFound});
  // The announced size saves a pointless download. The same limit is passed to download_bytes,
  // since the real body may be larger than announced.
  if (entry->size_bytes > kBundleLimit) co_return refuse(RegistryError{RegistryErrorKind::BundleTooLarge});
  auto client = registry_client();
  if (!client) co_return refuse(client.error());
  auto bytes = co_await download_bytes(*client, entry->bundle_url, kBundleLimit,
                                       RegistryErrorKind::BundleDownloadFailed, RegistryErrorKind::BundleTooLarge);
  if (!bytes) co_return refuse(bytes.error());
  auto folder = co_await prepare_registry_bundle(std::move(*bytes), entry->bundle_sha256);
  if (!folder) co_return refuse(folder.error());
  // `folder` lives in the coroutine frame across this await, so the source files exist until the
  // installer is done. The installer's own error is returned as it is, without passing through
  // `refuse`.
  auto installed = co_await installer::install_plugin_from_source(std::move(root), folder->path(), std::move(blender));
  co_return installed;
}

awaitable<std::expected<std::string, std::string>> install_plugin_from_registry(platform::desktop::AppHandle app,
                                                                                std::string id) {
  // Without a shipped folder, or when the id is not found in it, control falls through to the
  // signed catalog.
  if (auto shipped = installer::bundled_plugins_folder_of(app)) {
    if (auto source = installer::resolve_bundled_plugin_source(*shipped, id)) {
      co_return co_await installer::install_plugin_from_path(app, *source);
    }
  }
  co_return co_await install_from_registry(plugins_root(app), std::move(id), installer::default_blender_step(app));
}

}  // namespace app_lib::core::plugins::registry
