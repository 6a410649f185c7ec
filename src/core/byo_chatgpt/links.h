#pragma once
// The ChatGPT sign-in links of bring-your-own accounts, as far as a copy of the
// data folder must not carry them: a link points at the sign-in of the user's
// own command-line agent, and a copied link would sign the copy in without the
// user having confirmed it there.
//
//   if (auto dropped = byo_chatgpt::drop_computer_links(new_folder); !dropped) ...
#include <expected>
#include <filesystem>
#include <system_error>

namespace app_lib::core::byo_chatgpt {

// In every account folder of <data>/byo-engines (real folders only, links not
// followed): removes chatgpt-computer/confirmed and a chatgpt-computer/auth.json
// that is a symbolic link (a regular file stays). The first file-system error
// ends the walk.
std::expected<void, std::error_code> drop_computer_links(const std::filesystem::path& data_folder);

}  // namespace app_lib::core::byo_chatgpt
