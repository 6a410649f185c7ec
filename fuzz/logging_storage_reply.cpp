// Answers of the account backend's storage and of the product service's link
// endpoint: the error body (expired-token check, then the one-line redacted
// text written to logs and reports) and the link-status header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/logging/link_email.h"
#include "src/core/logging/storage_upload.h"
#include "src/core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace storage = app_lib::core::logging::storage_upload;
  namespace link = app_lib::core::logging::link_email;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)storage::is_expired_token_body(bytes);
  const std::string line = storage::redact_and_truncate(bytes);
  if (app_lib::core::utf8::char_count(line) > storage::kErrorTextChars) __builtin_trap();
  if (line.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  const auto outcome = link::classify_response(200, bytes);
  if (outcome.kind == link::AttemptOutcome::Kind::success && bytes != "linked" && bytes != "secondary-account") {
    __builtin_trap();
  }
  return 0;
}
