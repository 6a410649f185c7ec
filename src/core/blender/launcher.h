#pragma once
// Which Blender the user told us to use (the "blender_path" entry of the
// secret store), and starting Blender with or without a scene.
//
//   auto launched = launcher::launch_blender_with_file(install.path, scene);
//   if (!launched) answer(launched.error());   // "Failed to launch Blender: ..."
//
// An executable inside a ".app" bundle is opened with "open -a" (looked up in
// PATH) and waited for; any other executable is started directly in a session
// of its own, never waited for by the caller (a thread reaps it), and counted
// as the user's Blender by the process scan.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::secret_store {
class SecretStoreState;
}

namespace app_lib::core::blender::launcher {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::launcher";
inline constexpr std::string_view kOverrideKey = "blender_path";
inline constexpr std::string_view kNotFoundText = "Quorrel could not find Blender in the usual install folders.";

std::optional<std::string> get_blender_override_from_state(const secret_store::SecretStoreState* state);

// The stored path, or null; an error text when the store cannot answer.
std::expected<nlohmann::json, std::string> get_blender_path(const secret_store::SecretStoreState* state);
// Stores the executable `path` names (a bundle folder names its executable);
// the empty text clears the override.
std::expected<void, std::string> set_blender_path(const secret_store::SecretStoreState* state, const std::string& path);

boost::asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> override_path);

std::expected<void, std::string> launch_blender_with_file(const std::filesystem::path& executable,
                                                          const std::optional<std::filesystem::path>& file);
std::expected<void, std::string> launch_blender_detached(const std::filesystem::path& executable);

// The nearest of the path and its ancestors whose extension is exactly "app".
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable);

}  // namespace app_lib::core::blender::launcher
