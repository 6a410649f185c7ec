/*
 * Does the part of loading and saving that needs no record type: bytes, paths, locks and messages,
 * while the header's templates turn tables into records and back. A load goes from read_bytes to
 * decode and, on failure, to decode_error with a recovery hint. A save hands finished text to
 * write_text, which takes no lock and uses one fixed temporary name, so callers whose saves of a
 * file could overlap must hold its lock.
 */
#include "vorn-revision/src/util/config.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-base/src/types/toml_form.h"
#include "vorn-io/src/driver.h"

namespace vorn_revision::util::config {

namespace {

namespace fs = std::filesystem;
using vorn_base::io_error::ErrorKind;
using vorn_base::io_error::IoError;
using vorn_io::driver::IoDriver;

constexpr const char* kTarget = "vorn_revision::util::config";

std::string hint_for(const fs::path& temp) {
  return fmt::format(", an interrupted save left {} which may hold a recoverable copy", temp.string());
}

}  // namespace

fs::path temp_path(const fs::path& path) {
  fs::path temp = path;
  // `+=` appends without a separator, so a/layer.toml gives a/layer.toml.tmp. The temporary file
  // stays in the same folder because a rename cannot cross file systems.
  temp += ".tmp";
  return temp;
}

std::string recovery_hint(const fs::path& path) {
  const fs::path temp = temp_path(path);
  // This overload reports through `ec` instead of throwing, so an unreadable status just means no
  // hint and the original error still gets reported.
  std::error_code ec;
  if (!fs::is_regular_file(temp, ec)) return {};
  return hint_for(temp);
}

LoadError read_error(const fs::path& path, const IoError& error) {
  return LoadError::internal(
      fmt::format("failed to read config {}: {}{}", path.string(), error.to_string(), recovery_hint(path)));
}

namespace detail {

std::expected<toml::table, DecodeFailure> decode(std::span<const uint8_t> bytes, const fs::path& path) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked before parsing so that bad encoding gets its own message; the reason stays empty
  // because decode_error does not use it for this step.
  if (!vorn_base::text::is_valid_utf8(text)) return std::unexpected(DecodeFailure{DecodeStep::Utf8, {}});
  auto document = vorn_base::types::toml_form::parse_document(text, path.string());
  if (!document) return std::unexpected(DecodeFailure{DecodeStep::Parse, std::move(document.error())});
  return std::move(*document);
}

LoadError decode_error(const fs::path& path, const DecodeFailure& failure, std::string_view hint) {
  if (failure.step == DecodeStep::Utf8) {
    return LoadError::internal(fmt::format("config {} is not valid UTF-8{}", path.string(), hint));
  }
  return LoadError::internal(fmt::format("failed to parse config {}: {}{}", path.string(), failure.reason, hint));
}

boost::asio::awaitable<std::string> recovery_hint_async(fs::path path) {
  fs::path temp = temp_path(path);
  auto status = co_await IoDriver::global().metadata(temp);
  if (!status || !S_ISREG(status->st_mode)) co_return std::string();
  co_return hint_for(temp);
}

boost::asio::awaitable<std::expected<std::optional<vorn_base::types::bytes::Bytes>, LoadError>> read_bytes(
    fs::path path) {
  auto bytes = co_await IoDriver::global().read_file_bytes(path);
  if (bytes) co_return std::optional<vorn_base::types::bytes::Bytes>(std::move(*bytes));
  // Absence is not an error: load turns the empty optional into default settings. Other failures,
  // such as denied permission, must stay errors, or a later save could replace an unread file with
  // defaults.
  if (bytes.error().kind() == ErrorKind::NotFound) co_return std::optional<vorn_base::types::bytes::Bytes>();
  auto hinting = recovery_hint_async(path);
  std::string hint = co_await std::move(hinting);
  co_return std::unexpected(LoadError::internal(
      fmt::format("failed to read config {}: {}{}", path.string(), bytes.error().to_string(), hint)));
}

boost::asio::awaitable<std::expected<FSLock, LoadError>> lock(fs::path path) {
  auto locking = vorn_base::fs::lock::acquire_file_lock(path, /*create_dirs=*/true);
  auto held = co_await std::move(locking);
  if (!held) {
    co_return std::unexpected(
        LoadError::internal(fmt::format("failed to lock config {}: {}", path.string(), held.error().to_string())));
  }
  co_return std::move(*held);
}

SaveError format_error(const fs::path& path, std::string_view reason) {
  return SaveError::internal(fmt::format("failed to format config {} as TOML: {}", path.string(), reason));
}

boost::asio::awaitable<std::expected<void, SaveError>> write_text(std::string text, fs::path path) {
  const IoDriver& io = IoDriver::global();
  const fs::path temp = temp_path(path);
  auto write_failed = [&](const IoError& error) {
    return SaveError::internal(
        fmt::format("failed to write config {}: {}, {} is unchanged", temp.string(), error.to_string(), path.string()));
  };
  {
    // Truncation matters when an interrupted save left a longer file: writing 200 bytes over 500
    // would otherwise keep 300 old ones at the end.
    const vorn_io::file::OpenOptions options{.write = true, .create = true, .truncate = true};
    auto opening = io.open(temp, options);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(write_failed(opened.error()));
    auto bytes = vorn_base::types::bytes::Bytes::copy_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    auto writing = opened->write_all_at(0, std::move(bytes));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(write_failed(written.error()));
    // Must come before the rename; otherwise a crash could leave the real name on a file whose
    // data never reached the disk.
    auto synced = co_await opened->sync_data();
    if (!synced) co_return std::unexpected(write_failed(synced.error()));
  }
  auto renamed = co_await io.rename(temp, path);
  if (!renamed) {
    co_return std::unexpected(SaveError::internal(
        fmt::format("failed to rename {} onto {}: {}, the new configuration is in the temporary file", temp.string(),
                    path.string(), renamed.error().to_string())));
  }
  // The rename is what makes the new file visible; syncing the folder makes it
  // last through a crash. Failing that, the save has still happened.
  fs::path parent = path.parent_path();
  // A bare name such as layer.toml has an empty parent path, which cannot be opened; its folder is
  // the current one.
  if (parent.empty()) parent = ".";
  const vorn_io::file::OpenOptions dir_options{.custom_flags = O_DIRECTORY, .read = true};
  auto dir_opening = io.open(parent, dir_options);
  auto dir = co_await std::move(dir_opening);
  std::optional<IoError> dir_failure;
  if (!dir) {
    dir_failure = dir.error();
  } else {
    auto synced = co_await io.sync_raw(dir->handle(), /*data_only=*/false);
    if (!synced) dir_failure = synced.error();
  }
  // Logged rather than returned, since an error from this function tells the caller that the old
  // file is still in place.
  if (dir_failure) {
    VORN_LOG(vorn_base::log::Level::Warn, kTarget, "saved config {} but could not sync its folder {}: {}",
             path.string(), parent.string(), dir_failure->to_string());
  }
  co_return std::expected<void, SaveError>();
}

}  // namespace detail

}  // namespace vorn_revision::util::config
