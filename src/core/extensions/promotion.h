#pragma once
// Moving a whole folder into a place where nothing exists yet, with a small,
// privacy-safe description of a failed move:
//
//   if (auto d = promotion::promote_directory(staging, installed); !d) log(d.error().text());
//
// One attempt, no retry; the caller keeps other writers out of the parent
// folder (the extensions install lock).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app_lib::core::extensions::promotion {

enum class PromotionErrorKind : std::uint8_t {
  access_denied,
  sharing_violation,
  lock_violation,
  not_found,
  already_exists,
  invalid_input,
  other,
};
std::string_view as_str(PromotionErrorKind kind);

struct PromotionDiagnostic {
  std::optional<std::int32_t> os_error_code;
  std::uint16_t attempt_count = 1;
  PromotionErrorKind kind = PromotionErrorKind::other;

  // "io_error_kind=… os_error_code=Some(n)|None attempt_count=… retry_count=…"
  std::string text() const;
};

// The class of an operating-system error, as a failed move reports it.
PromotionDiagnostic diagnose(const std::error_code& ec);

// Renames `source` to `destination` when nothing (not even a link) exists there.
std::expected<void, PromotionDiagnostic> promote_directory(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination);

}  // namespace app_lib::core::extensions::promotion
