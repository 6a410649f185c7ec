#pragma once
// Folder-name rules of the bring-your-own engines.
//
//   if (byo_claude::is_account_segment(name)) ...   // "a" + 32 lower-case hex digits
#include <string_view>

namespace app_lib::core::byo_claude {

// Exactly 33 characters: "a" followed by 32 of "0"-"9" and "a"-"f".
bool is_account_segment(std::string_view text);

}  // namespace app_lib::core::byo_claude
