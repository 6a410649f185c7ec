/*
 * Moves a folder to a name where nothing exists, and describes a failure by error class, OS code
 * and attempt count, with no path in it. promote_directory looks at the destination first, then
 * renames with the kernel told not to replace. A failed system call goes through diagnose, which
 * turns errno into a class; text() prints the result as one line.
 */
#include "src/core/extensions/promotion.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace app_lib::core::extensions::promotion {

std::string_view as_str(PromotionErrorKind kind) {
  switch (kind) {
    case PromotionErrorKind::access_denied: return "access_denied";
    case PromotionErrorKind::sharing_violation: return "sharing_violation";
    case PromotionErrorKind::lock_violation: return "lock_violation";
    case PromotionErrorKind::not_found: return "not_found";
    case PromotionErrorKind::already_exists: return "already_exists";
    case PromotionErrorKind::invalid_input: return "invalid_input";
    case PromotionErrorKind::other: return "other";
  }
  return "other";
}

std::string PromotionDiagnostic::text() const {
  const std::string code = os_error_code ? fmt::format("Some({})", *os_error_code) : std::string("None");
  // Zero attempts give zero retries instead of wrapping around; three give two.
  const unsigned retries = attempt_count > 0 ? attempt_count - 1u : 0u;
  return fmt::format("io_error_kind={} os_error_code={} attempt_count={} retry_count={}", as_str(kind), code,
                     attempt_count, retries);
}

PromotionDiagnostic diagnose(const std::error_code& ec) {
  PromotionDiagnostic d;
  // The raw code is kept beside the class, so a move across file systems (EXDEV, 18) reads as
  // other but still shows Some(18).
  d.os_error_code = ec.value();
  switch (ec.value()) {
    case EACCES:
    case EPERM: d.kind = PromotionErrorKind::access_denied; break;
    case ENOENT: d.kind = PromotionErrorKind::not_found; break;
    // A folder that is not empty is its own class, not an existing
    // destination: the no-replace rename reports an existing one as EEXIST.
    case EEXIST: d.kind = PromotionErrorKind::already_exists; break;
    case EINVAL: d.kind = PromotionErrorKind::invalid_input; break;
    default: d.kind = PromotionErrorKind::other; break;
  }
  return d;
}

std::expected<void, PromotionDiagnostic> promote_directory(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination) {
  struct stat st {};
  // lstat does not follow a link, so a dangling link at the destination counts as existing.
  if (::lstat(destination.c_str(), &st) == 0) {
    // No system call failed here, so the OS code stays empty and prints as None.
    return std::unexpected(PromotionDiagnostic{.kind = PromotionErrorKind::already_exists});
  }
  // Any other error leaves it unknown whether the name is free, so the move is not tried.
  if (errno != ENOENT) return std::unexpected(diagnose(std::error_code(errno, std::generic_category())));
  // The query and the move are two calls; refusing to replace in the move
  // itself keeps a folder that appeared between them.
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(diagnose(std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace app_lib::core::extensions::promotion
