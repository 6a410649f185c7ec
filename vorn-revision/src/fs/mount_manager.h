// The process-wide registry of virtual mounts. The slot for the manager is
// made on first use and stays empty in this system (no mount service), so
// every caller finds no manager; the manager's bookkeeping is here for a
// service that would install one.
//
//   if (auto manager = MountManagerState::mount_manager()) { ... }   // never taken here
//   auto path = MountPath::make("/work/tree");                       // parent in canonical form
//
// The slot is read under a shared lock and written under the exclusive one;
// each map of a manager has its own reader-writer lock, held for one lookup
// or change.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/fs/razu.h"

namespace vorn_revision::fs::mount_manager {

namespace leaf = vorn_base::error;

VORN_ERROR_SET(MountManagerError, leaf::InvalidPath);
VORN_ERROR_SET(MountPathError, leaf::InvalidPath);

// An absolute mount path: the parent resolved to canonical form, the final
// name as given.
class MountPath {
 public:
  static std::expected<MountPath, MountPathError> make(const std::filesystem::path& path);
  // The bytes handed to the service, NUL-terminated.
  std::expected<std::string, MountPathError> nul_terminated_razu_form() const;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool operator==(const MountPath&) const = default;

 private:
  explicit MountPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct Mount {
  std::shared_ptr<razu::RazuInterface> interface;
  std::array<uint8_t, 16> instance_id{};
};

class MountManager {
 public:
  // Registers a freshly mounted interface and waits until it is ready; on
  // failure the registration is undone and the interface's gate closed.
  boost::asio::awaitable<std::expected<void, MountManagerError>> attach(MountPath path,
                                                                        std::shared_ptr<razu::RazuInterface> interface,
                                                                        std::array<uint8_t, 16> instance_id);
  std::expected<std::shared_ptr<razu::RazuFilesystem>, MountManagerError> get_mount_filesystem_provider(
      const std::filesystem::path& working_tree) const;

  // Whether a mount is registered at the path.
  bool has_mount(const MountPath& path) const;
  size_t mount_count() const;
  size_t interface_count() const;

 private:
  struct PathHash {
    size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>{}(s); }
  };
  mutable std::shared_mutex mounts_mu_;
  std::unordered_map<std::string, Mount, PathHash> mounts_;  // guarded by mounts_mu_
  mutable std::shared_mutex interfaces_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<razu::RazuInterface>> interfaces_;  // guarded by interfaces_mu_
};

class MountManagerState {
 public:
  // The installed manager, or none: always none in this system.
  static std::shared_ptr<MountManager> mount_manager();
};

}  // namespace vorn_revision::fs::mount_manager
