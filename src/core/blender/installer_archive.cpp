#include "src/core/blender/installer_archive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/async/runtime.h"
#include "src/core/blender/installer_text.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/runtime.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
namespace pa = platform::async;
using boost::asio::awaitable;

const std::string_view kShippedManifest = R"(# The Quorrel bridge extension. It loads as the Blender module
# "bl_ext.user_default.quorrel_addon" after
# "blender --command extension install-file".
# It is not published to Blender's online extension platform: it ships
# inside the Quorrel installer.
schema_version = "1.0.0"
id = "quorrel_addon"
version = "0.2.23"
name = "Quorrel"
tagline = "TCP bridge for the Quorrel desktop app"
type = "add-on"
maintainer = "Quorrel <support@quorrel.app>"
website = "https://quorrel.app"
blender_version_min = "4.2.0"
tags = ["Development"]
)";

namespace {

constexpr std::size_t kBlock = 65536;
constexpr int kPasses = 4;
constexpr auto kPassPause = std::chrono::milliseconds(200);

std::string kind_text(const std::error_code& ec) {
  switch (ec.value()) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINTR: return "Interrupted";
    case EIO: return "Uncategorized";
    default: return "Other";
  }
}

struct Copied {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  std::uint64_t bytes = 0;
};
enum class CopyFault { source, destination };

// Reads `in` to its end into `out` (when given), hashing what passes.
std::expected<Copied, std::pair<CopyFault, std::error_code>> copy_archive(std::FILE* in, std::FILE* out) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(kBlock);
  Copied c;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0) {
      if (out != nullptr && std::fwrite(buf.data(), 1, n, out) != n) {
        return std::unexpected(std::pair{CopyFault::destination, std::error_code(errno, std::generic_category())});
      }
      crypto_hash_sha256_update(&state, buf.data(), n);
      c.bytes += n;
    }
    if (n < buf.size()) {
      if (std::ferror(in)) {
        return std::unexpected(
            std::pair{CopyFault::source, std::error_code(errno ? errno : EIO, std::generic_category())});
      }
      break;
    }
  }
  crypto_hash_sha256_final(&state, c.digest.data());
  return c;
}

struct File {
  std::FILE* f = nullptr;
  explicit File(std::FILE* file) : f(file) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

std::optional<fs::path> make_temp_folder(std::error_code& ec) {
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  // A fresh folder of this user's alone (0700): Blender is to read a copy no
  // other account can see or change.
  std::string name = (base / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  return fs::path(name);
}

void staging_failed(const fs::path& dir, const std::string& error_text, std::optional<std::string> kind) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
  log::warn(kLogTarget, "[blender-installer] archive staging failed: {}", error_text);
  logging::sentry::ScopeGuard scope;
  if (kind)
    logging::sentry::configure_scope([&](logging::sentry::Scope& s) { s.set_tag("zip_staging_error_kind", *kind); });
  capture_install_error("zip_staging_failed", error_text);
}

awaitable<InstallStatus> recheck_on_pool(fs::path source, std::optional<fs::path> staged, std::string stage) {
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  auto job = handle.spawn_blocking([source, staged, stage] { return source_zip_failure(source, staged, stage); });
  auto done = co_await job.join();
  if (done) co_return std::move(*done);
  log::warn(kLogTarget, "[blender-installer] archive recheck task failed: {}", done.error().message);
  capture_install_error("source_zip_unreadable", std::nullopt);
  co_return source_zip_unreadable_status();
}

}  // namespace

StagedArchive::~StagedArchive() {
  if (!staged_dir_) return;
  std::error_code ec;
  fs::remove_all(*staged_dir_, ec);
}

StagedArchive& StagedArchive::operator=(StagedArchive&& o) noexcept {
  if (this == &o) return *this;
  if (staged_dir_) {
    std::error_code ec;
    fs::remove_all(*staged_dir_, ec);
  }
  source_ = std::move(o.source_);
  staged_dir_ = std::move(o.staged_dir_);
  o.staged_dir_.reset();
  return *this;
}

fs::path StagedArchive::path() const { return staged_dir_ ? *staged_dir_ / "quorrel_addon.zip" : source_; }

awaitable<InstallStatus> StagedArchive::failure_async(std::string stage) const {
  // Copied out before the first wait: the report must not lean on this object.
  std::optional<fs::path> copy;
  if (is_copy()) copy = path();
  return recheck_on_pool(source_, std::move(copy), std::move(stage));
}

std::optional<std::string> parse_manifest_version(std::string_view toml_text) {
  // The parser reports malformed input by exception; it stops here.
  try {
    auto table = toml::parse(toml_text);
    const auto* v = table.get_as<std::string>("version");
    if (v == nullptr) return std::nullopt;
    return v->get();
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::string zip_stage_error_text(std::string_view variant, std::optional<std::error_code> error) {
  if (!error) return std::string(variant);
  return fmt::format("{}({})", variant, kind_text(*error));
}

std::expected<StagedArchive, InstallStatus> select_archive(const fs::path& source) {
  std::error_code ec;
  auto dir = make_temp_folder(ec);
  if (!dir) {
    const std::string text = zip_stage_error_text("Destination", ec);
    staging_failed({}, text, kind_text(ec));
    return StagedArchive(source, std::nullopt);
  }
  const fs::path dest = *dir / "quorrel_addon.zip";
  std::optional<Copied> written;
  std::error_code source_error;
  for (int pass = 0; pass < kPasses && !written; ++pass) {
    File in(std::fopen(source.c_str(), "rb"));
    if (in.f == nullptr) {
      source_error = last_error();
      if (pass + 1 < kPasses) std::this_thread::sleep_for(kPassPause);
      continue;
    }
    File out(std::fopen(dest.c_str(), "wb"));
    if (out.f == nullptr) {
      const auto err = last_error();
      staging_failed(*dir, zip_stage_error_text("Destination", err), kind_text(err));
      return StagedArchive(source, std::nullopt);
    }
    auto copied = copy_archive(in.f, out.f);
    if (!copied && copied.error().first == CopyFault::destination) {
      const auto err = copied.error().second;
      staging_failed(*dir, zip_stage_error_text("Destination", err), kind_text(err));
      return StagedArchive(source, std::nullopt);
    }
    if (!copied) {
      source_error = copied.error().second;
      if (pass + 1 < kPasses) std::this_thread::sleep_for(kPassPause);
      continue;
    }
    if (std::fflush(out.f) != 0) {
      const auto err = last_error();
      staging_failed(*dir, zip_stage_error_text("Destination", err), kind_text(err));
      return StagedArchive(source, std::nullopt);
    }
    written = *copied;
  }
  if (!written) {
    fs::remove_all(*dir, ec);
    log::warn(kLogTarget, "[blender-installer] archive source read failed: {}", kind_text(source_error));
    return std::unexpected(source_zip_failure(source, std::nullopt, "source_read"));
  }
  File back(std::fopen(dest.c_str(), "rb"));
  std::optional<Copied> reread;
  if (back.f != nullptr) {
    auto r = copy_archive(back.f, nullptr);
    if (r) reread = *r;
  }
  if (!reread || reread->digest != written->digest || reread->bytes != written->bytes) {
    staging_failed(*dir, "Verification", std::nullopt);
    return StagedArchive(source, std::nullopt);
  }
  return StagedArchive(source, *dir);
}

bool archive_readable(const fs::path& path) {
  File in(std::fopen(path.c_str(), "rb"));
  if (in.f == nullptr) return false;
  return copy_archive(in.f, nullptr).has_value();
}

awaitable<bool> archive_readable_async(fs::path path) {
  auto handle = pa::Handle::try_current().value_or(async_runtime());
  auto job = handle.spawn_blocking([path] { return archive_readable(path); });
  auto done = co_await job.join();
  const bool readable = done && *done;
  co_return readable;
}

InstallStatus source_zip_unreadable_status() {
  return InstallStatus::failed(std::string(kArchiveUnreadableReason), InstallFailureCode::source_zip_unreadable);
}

InstallStatus source_zip_failure(const fs::path& source, const std::optional<fs::path>& staged,
                                 std::string_view stage) {
  logging::sentry::ScopeGuard scope;
  std::error_code ec;
  const bool exists = fs::is_regular_file(source, ec);
  // The size the metadata gives, whatever the type: a folder in the
  // archive's place still reports one.
  struct stat st {};
  const std::string size_text = ::stat(source.c_str(), &st) == 0 ? std::to_string(st.st_size) : kind_text(last_error());
  const std::string staged_text = staged ? (archive_readable(*staged) ? "true" : "false") : "not_staged";
  const std::string readable = archive_readable(source) ? "true" : "false";
  logging::sentry::configure_scope([&](logging::sentry::Scope& s) {
    s.set_tag("zip_exists_at_check", exists ? "true" : "false");
    s.set_tag("zip_size", size_text);
    s.set_tag("zip_readable_after_failure", readable);
    s.set_tag("zip_staged_readable_recheck", staged_text);
    s.set_tag("failure_stage", std::string(stage));
  });
  capture_install_error("source_zip_unreadable", std::nullopt);
  return source_zip_unreadable_status();
}

}  // namespace app_lib::core::blender::installer
