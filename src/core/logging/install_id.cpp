/*
 * Returns the identifier kept in the store or, when there is no usable one, generates a new one,
 * sets it and saves the store.
 */
#include "src/core/logging/install_id.h"

#include "platform/desktop/plugins/store.h"
#include "src/core/app/commands.h"
#include "src/core/logging/sentry.h"

namespace app_lib::core::logging::install_id {

std::expected<std::string, std::string> ensure_install_id(const platform::desktop::AppHandle& app) {
  auto path = app::commands::get_vesk_data_folder_path() / std::string(kStoreFile);
  return ensure_install_id_in(platform::desktop::plugins::open_store(app, path));
}

std::expected<std::string, std::string> ensure_install_id_in(
    const std::expected<std::shared_ptr<platform::desktop::plugins::Store>, std::string>& store) {
  if (!store) return std::unexpected(store.error());
  auto& s = **store;
  // Any non-empty string is accepted as it stands, without a check of its form, so an identifier
  // once stored is not replaced.
  if (auto value = s.get(kKey); value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return value->get<std::string>();
  }
  std::string id = sentry::uuid_v4();
  // Set before the save, so after a failed save the store object still holds the value.
  s.set(std::string(kKey), id);
  if (auto saved = s.save(); !saved) return std::unexpected(saved.error());
  return id;
}

}  // namespace app_lib::core::logging::install_id
