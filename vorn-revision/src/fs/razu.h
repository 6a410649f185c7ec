// Virtual-mount ("Razu") working trees. Their working tree would be served
// by an outside mount service that this system does not have: every call
// into the service is refused with "RAZU feature not enabled", so beginning
// an operation on a mount fails at its freeze step and no `RazuOperation`
// is ever made. The shapes stay so the rest of the layer can name them.
//
//   auto provider = std::make_shared<RazuFilesystem>(mount_path, interface);
//   auto op = co_await provider->begin_operation();   // "Freezing RAZU file system: RAZU feature not enabled"
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/repository/config.h"

namespace vorn_revision::fs::os {
class OsOperation;
}

namespace vorn_revision::state {
class State;
}

namespace vorn_revision::fs::razu {

using filesystem_provider::FsError;
using filesystem_provider::SharedContext;
using util::path::RelativePath;

VORN_ERROR_SET(RazuInterfaceError);
VORN_ERROR_SET(RazuMountError);
// What bringing a mount's view up to date meets: the state layer's kinds.
struct [[nodiscard]] RazuWorkError : vorn_error_set::set::ErrorSetOf<RazuWorkError, vorn_base::error::RevisionKinds> {
  using ErrorSet::ErrorSet;
};

// Counts the open handles of a mount; the top bit means "closing".
class HandleGate {
 public:
  static constexpr uint64_t kClosing = uint64_t{1} << 63;

  // Opens one handle unless the gate is closing.
  bool enter() noexcept;
  void leave() noexcept;
  // Closes the gate and waits until no handle is open; a second call (also
  // from another thread) returns once the first has finished.
  void close();
  bool closed() const;

 private:
  std::atomic<uint64_t> count_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// The State a mount presents. It is replaced whole, so a reader keeps the
// State it copied out across a later update.
struct MountReadState {
  mutable std::shared_mutex mu;
  std::shared_ptr<state::State> state;  // guarded by mu
};

// What a mount is prepared with before the service mounts it. Copies share
// one read state.
struct MountResources {
  SharedContext context;
  std::filesystem::path write_directory;
  std::shared_ptr<MountReadState> read_state = std::make_shared<MountReadState>();
  // What the service is told, each ending in one NUL.
  std::string mount_name_nul;
  std::string write_path_nul;
  std::string mount_path_nul;

  // Everything a mount of a new instance needs, made in the instance's
  // external directory: the directory "write" and, in ".vorn", the stores
  // (claimed for the mount), a context over them that never touches a
  // working tree, and the read state. Nothing is mounted. A configuration
  // that asks for no virtual mount is refused before anything is made.
  static boost::asio::awaitable<std::expected<MountResources, RazuMountError>> premount_instance_with_config(
      std::filesystem::path mount_path, std::string mount_name, std::array<uint8_t, 16> instance_id,
      vorn_base::types::Partition repository_id, repository::config::RepositoryConfig config, bool verify_write);

  // The State the mount presents now, none before the first update.
  std::shared_ptr<state::State> current_read_state() const;
  // Reloads the read state from the instance's current anchor: none when the
  // anchor cannot be loaded; a State that cannot be read leaves the read
  // state as it was and fails under "Failed to deserialize state".
  boost::asio::awaitable<std::expected<void, RazuWorkError>> update_state() const;
};

// The handle of one mount at the mount service.
class RazuInterface {
 public:
  explicit RazuInterface(uint64_t handle) : handle_(handle) {}
  // The gate is closed before the mount is let go.
  ~RazuInterface();
  RazuInterface(const RazuInterface&) = delete;
  RazuInterface& operator=(const RazuInterface&) = delete;

  // The service's refusal: "RAZU feature not enabled".
  static RazuInterfaceError no_razu_error(std::source_location at = std::source_location::current());

  // Takes the resources, releases them and refuses.
  static std::expected<std::shared_ptr<RazuInterface>, RazuMountError> mount(MountResources resources);
  boost::asio::awaitable<std::expected<void, RazuInterfaceError>> wait_until_ready() const;
  boost::asio::awaitable<std::expected<void, RazuInterfaceError>> freeze() const;
  boost::asio::awaitable<std::expected<void, RazuInterfaceError>> thaw(std::vector<std::string> written,
                                                                       bool modified) const;

  uint64_t handle() const noexcept { return handle_; }
  HandleGate& gate() noexcept { return gate_; }

 private:
  const uint64_t handle_;
  HandleGate gate_;
};

// The provider of a mounted working tree.
class RazuFilesystem final : public filesystem_provider::FilesystemProvider {
 public:
  RazuFilesystem(std::filesystem::path mount_path, std::shared_ptr<RazuInterface> interface)
      : root_(mount_path), mount_path_(std::move(mount_path)), interface_(std::move(interface)) {}
  filesystem_provider::FilesystemKind kind() const noexcept override {
    return filesystem_provider::FilesystemKind::Razu;
  }
  // Freezes the mount first; refused in this system.
  boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, FsError>> begin_operation() override;

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& mount_path() const noexcept { return mount_path_; }

 private:
  const std::filesystem::path root_;        // reads go here
  const std::filesystem::path mount_path_;  // what the service is told
  const std::shared_ptr<RazuInterface> interface_;
};

// One operation on a mount: reads go to the mount path on disk; changes are
// noted for the service's thaw step.
class RazuOperation {
 public:
  RazuOperation(std::shared_ptr<const os::OsOperation> os, std::shared_ptr<RazuInterface> interface,
                std::filesystem::path mount_path, MountResources resources = {});

  const std::shared_ptr<const os::OsOperation>& os() const noexcept { return os_; }
  // The root is never noted; a path noted twice is held once.
  void record_written(const RelativePath& path);
  std::vector<std::string> written() const;

  // Answered from the mount's read state: the node at the path in the
  // State the mount presents ("Unable to find file node" without one).
  boost::asio::awaitable<std::expected<filesystem_provider::FileInfo, FsError>> file_info(RelativePath path) const;
  // Reads the whole stored content into memory and lets it go.
  boost::asio::awaitable<std::expected<void, FsError>> cache_contents(SharedContext context,
                                                                      vorn_base::types::Address address) const;
  // Hands the written set to the service; refused in this system.
  boost::asio::awaitable<std::expected<void, FsError>> thaw(bool modified);

 private:
  // Constant after construction.
  const std::shared_ptr<const os::OsOperation> os_;
  const std::shared_ptr<RazuInterface> interface_;
  const std::filesystem::path mount_path_;
  const MountResources resources_;

  mutable std::mutex mu_;
  std::unordered_set<std::string> written_;  // guarded by mu_
};

}  // namespace vorn_revision::fs::razu
