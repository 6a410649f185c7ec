/*
 * Tells account folder names from others; the length test runs first, so front() never sees empty
 * text.
 */
#include "src/core/byo_claude/names.h"

namespace app_lib::core::byo_claude {

bool is_account_segment(std::string_view text) {
  if (text.size() != 33 || text.front() != 'a') return false;
  for (char c : text.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace app_lib::core::byo_claude
