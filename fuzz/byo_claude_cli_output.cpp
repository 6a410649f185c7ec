// What the user's Claude Code CLI prints: its version line, its sign-in
// status object and the sign-in address lines all come from another program.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/byo_claude/auth.h"
#include "src/core/byo_claude/detect.h"

namespace byo = app_lib::core::byo_claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = byo::detect::parse_version(text)) (void)v->text();
  byo::auth::AuthSettings settings;
  if (auto status = byo::auth::parse_auth_status(text, {}, settings)) {
    if (!status->logged_in && (status->plan != "unknown" || status->auth_method != "other")) __builtin_trap();
    (void)status->to_json();
  }
  if (auto address = byo::auth::signin_address(text, settings.signin_domains)) {
    if (!address->starts_with("https://")) __builtin_trap();
  }
  (void)byo::auth::check_login_code(text);
  return 0;
}
