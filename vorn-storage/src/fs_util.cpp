#include "vorn-storage/src/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-io/src/driver.h"

namespace vorn_storage::fs_util {

using vorn_base::io_error::ErrorKind;
using vorn_io::driver::IoDriver;

namespace {

constexpr std::string_view kFsUtilLogTarget = "vorn_storage::fs_util";

bool is_not_found(const IoError& error) noexcept { return error.kind() == ErrorKind::NotFound; }

boost::asio::awaitable<std::expected<void, IoError>> remove(const std::filesystem::path& path, bool directory) {
  auto& io = IoDriver::global();
  auto op = directory ? io.remove_dir_all(path) : io.remove_file(path);
  auto done = co_await std::move(op);
  co_return done;
}

// Permission bits without following a link; false when they could not be set.
bool set_mode_nofollow(const std::filesystem::path& path, mode_t mode) noexcept {
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool is_transient(const IoError& error) noexcept {
  switch (error.kind()) {
    case ErrorKind::WouldBlock:
    case ErrorKind::TimedOut:
    case ErrorKind::Interrupted: return true;
    default: return false;
  }
}

boost::asio::awaitable<std::expected<bool, IoError>> exists(std::filesystem::path path) {
  auto op = IoDriver::global().stat(std::move(path));
  auto status = co_await std::move(op);
  if (status) co_return true;
  if (is_not_found(status.error())) co_return false;
  co_return std::unexpected(status.error());
}

boost::asio::awaitable<std::expected<void, IoError>> unlink_recursive(std::filesystem::path path) {
  // The link itself, never its target: removing a link must not reach into
  // (or change the permissions of) what it points at.
  auto stat_op = IoDriver::global().symlink_stat(path);
  auto status = co_await std::move(stat_op);
  if (!status) {
    if (is_not_found(status.error())) co_return std::expected<void, IoError>();
    co_return std::unexpected(status.error());
  }
  const bool directory = status->kind == vorn_io::stat::FileKind::Directory;
  const std::optional<mode_t> mode =
      status->mode ? std::optional<mode_t>(static_cast<mode_t>(*status->mode)) : std::nullopt;

  auto first_op = remove(path, directory);
  auto first = co_await std::move(first_op);
  if (first || is_not_found(first.error())) co_return std::expected<void, IoError>();

  if (directory) {
    VORN_LOG(vorn_base::log::Level::Detail, kFsUtilLogTarget,
             "Error deleting directory {}: {} - retry after setting write permission", path.string(),
             first.error().to_string());
  }
  // The owner may lack write permission on a directory, which keeps its
  // entries from being removed; grant it for the owner only.
  std::optional<mode_t> widened_from;
  if (mode && !S_ISLNK(*mode)) {
    const mode_t bits = *mode & 07777;
    if (set_mode_nofollow(path, bits | S_IWUSR)) widened_from = bits;
  }

  auto second_op = remove(path, directory);
  auto second = co_await std::move(second_op);
  if (second || is_not_found(second.error())) co_return std::expected<void, IoError>();
  if (widened_from) set_mode_nofollow(path, *widened_from);
  co_return std::unexpected(second.error());
}

}  // namespace vorn_storage::fs_util
