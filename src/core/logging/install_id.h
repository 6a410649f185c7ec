#pragma once
// One stable, random identifier per installation, created on first need and
// kept under "install_id" in the application's "store.json". It names the
// installation towards the product service (X-Install-Id) and is the user id
// of crash reports; it says nothing about the machine or the user.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::desktop {
class AppHandle;
namespace plugins {
class Store;
}
}  // namespace platform::desktop

namespace app_lib::core::logging::install_id {

inline constexpr std::string_view kStoreFile = "store.json";
inline constexpr std::string_view kKey = "install_id";

// The stored identifier, or a new version-4 UUID saved to the store; the error
// is the store's text when it cannot be opened or saved.
[[nodiscard]] std::expected<std::string, std::string> ensure_install_id(const platform::desktop::AppHandle& app);

// The same against an already opened store, or the error of opening it.
[[nodiscard]] std::expected<std::string, std::string> ensure_install_id_in(
    const std::expected<std::shared_ptr<platform::desktop::plugins::Store>, std::string>& store);

}  // namespace app_lib::core::logging::install_id
