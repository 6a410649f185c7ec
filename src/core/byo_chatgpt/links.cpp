#include "src/core/byo_chatgpt/links.h"

#include "src/core/byo_claude/names.h"

namespace app_lib::core::byo_chatgpt {

namespace fs = std::filesystem;

namespace {

// A real folder, looked at without following links; missing is not a folder.
std::expected<bool, std::error_code> real_directory(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return !ec && st.type() == fs::file_type::directory;
}

std::expected<void, std::error_code> remove_link_entry_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

}  // namespace

std::expected<void, std::error_code> drop_computer_links(const fs::path& data_folder) {
  const fs::path engines = data_folder / "byo-engines";
  auto engines_dir = real_directory(engines);
  if (!engines_dir) return std::unexpected(engines_dir.error());
  if (!*engines_dir) return {};
  std::error_code ec;
  fs::directory_iterator it(engines, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path account = it->path();
    if (!byo_claude::is_account_segment(account.filename().native())) continue;
    auto account_dir = real_directory(account);
    if (!account_dir) return std::unexpected(account_dir.error());
    if (!*account_dir) continue;
    const fs::path linked_home = account / "chatgpt-computer";
    auto home_dir = real_directory(linked_home);
    if (!home_dir) return std::unexpected(home_dir.error());
    if (!*home_dir) continue;
    if (auto removed = remove_link_entry_if_present(linked_home / "confirmed"); !removed) return removed;
    const fs::path link = linked_home / "auth.json";
    auto st = fs::symlink_status(link, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      return std::unexpected(ec);
    }
    if (st.type() != fs::file_type::symlink) continue;
    if (auto removed = remove_link_entry_if_present(link); !removed) return removed;
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace app_lib::core::byo_chatgpt
