#pragma once
// The install run of the web extensions shipped in "resources/pre-install":
// every package goes into the data folder's "extensions", the coding-agent
// extension only after it was proven against its pinned archive, and the
// registry "extensions.json" and the in-memory list are published at the end.
//
//   auto run = web_extensions::install_extensions(app, /*clean=*/version_changed);
//   if (!run) log(run.error().text());
//
// Blocking (file and archive work on the calling thread). Runs exclude each
// other through the install lock; the published list and its flag live in
// extensions::integrity.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"
#include "src/core/extensions/install_lock.h"
#include "src/core/extensions/integrity.h"

namespace app_lib::core::setup::web_extensions {

// Either an integrity withhold or the operating system's text of a failed
// file operation on another shipped package.
struct InstallExtensionsError {
  std::variant<extensions::integrity::IntegrityError, std::string> cause;

  bool is_integrity() const { return cause.index() == 0; }
  std::string text() const;
};

struct PackageMetadata {
  std::string main;
  std::string description;
  std::string version;
  std::string product_name;
};
// The seven-member registry entry of one package.
nlohmann::json extension_registry_entry(std::string_view name, const std::filesystem::path& folder,
                                        const PackageMetadata& metadata);

// The folder holding the shipped packages: QUORREL_RESOURCE_DIR, else the
// framework's resource folder, joined with "resources/pre-install".
extensions::integrity::Checked<std::filesystem::path> pre_install_path(const platform::desktop::AppHandle& app);
extensions::integrity::Checked<std::filesystem::path> pre_install_path(
    const std::optional<std::filesystem::path>& resource_dir);

extensions::integrity::Checked<void> write_registry_atomically(const std::filesystem::path& path,
                                                               const std::vector<nlohmann::json>& entries);

struct RunOptions {
  std::filesystem::path extensions;                   // the data folder's "extensions"
  std::optional<std::filesystem::path> resource_dir;  // absent: the framework gives none
  bool clean = false;                                 // extract every package again
  extensions::integrity::TrustAnchor anchor;          // the compiled archive name and digest
  extensions::install_lock::Options lock;
};
std::expected<void, InstallExtensionsError> install_extensions(const RunOptions& options);
// The run for this application's data folder and resources.
std::expected<void, InstallExtensionsError> install_extensions(const platform::desktop::AppHandle& app, bool clean);

// The resource folder the running application reads, when it has one.
std::optional<std::filesystem::path> resource_dir_of(const platform::desktop::AppHandle& app);

}  // namespace app_lib::core::setup::web_extensions
