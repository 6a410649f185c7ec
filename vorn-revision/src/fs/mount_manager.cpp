/*
 * Turns mount paths into one spelling and keeps two maps with it: mounts by path text, interfaces
 * by handle. attach and get_mount_filesystem_provider both go through a MountPath, so a tree
 * reached by a symlinked parent finds the entry made under its real one. attach fills the
 * interface map, then the mount map, then waits; the two locks are taken one after the other, not
 * nested. The manager itself is read from a process-wide slot that starts empty.
 */
#include "vorn-revision/src/fs/mount_manager.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "platform/lifetime/keep_until_exit.h"
#include "vorn-error-set/src/ext.h"

namespace vorn_revision::fs::mount_manager {

namespace {

struct Slot {
  std::shared_mutex mu;
  std::shared_ptr<MountManager> manager;  // guarded by mu; nothing installs one
};

// The static reference is bound once, even when several threads make the first call together.
Slot& slot() {
  static auto& s = *platform::lifetime::keep_until_exit<Slot>();
  return s;
}

}  // namespace

// Splits off the last name and resolves only what precedes it: with /work/alias linked to
// /work/real, "/work/alias/mnt/" becomes "/work/real/mnt".
std::expected<MountPath, MountPathError> MountPath::make(const std::filesystem::path& path) {
  auto refused = [&] { return std::unexpected(MountPathError(leaf::InvalidPath{path.string()})); };
  // The path's own parts: a trailing separator and "." after the first part
  // name nothing, so "a/b/" and "a/b/." both end in b.
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  if (parts.empty()) return refused();
  const std::filesystem::path name = parts.back();
  parts.pop_back();
  // ".." as a name would step out of the resolved parent, and "." is left only when the path was
  // nothing but dots. "./mnt" passes: its parts are "." and "mnt", so the parent is the current
  // directory.
  if (name == "." || name == ".." || name == path.root_directory() || name == path.root_name()) return refused();
  // A one-part relative path has an empty parent, which names no directory.
  if (parts.empty()) return refused();
  std::filesystem::path parent;
  for (const std::filesystem::path& part : parts) parent /= part;
  std::error_code ec;
  // canonical fails unless the parent exists. The final name is not looked up, so the mount point
  // itself may still be absent.
  const std::filesystem::path canonical = std::filesystem::canonical(parent, ec);
  if (ec) return refused();
  return MountPath(canonical / name);
}

std::expected<std::string, MountPathError> MountPath::nul_terminated_razu_form() const {
  std::string text = path_.native();
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  // Checked before the terminator is appended; an inner NUL would make a reader of C strings stop
  // at a shorter path.
  if (text.find('\0') != std::string::npos) {
    auto error = MountPathError::internal("nul byte found in provided data");
    error.push_trace(vorn_error_set::location::Location::with_context("Turning mount path into a CString"));
    return std::unexpected(std::move(error));
  }
  text.push_back('\0');
  return text;
}

boost::asio::awaitable<std::expected<void, MountManagerError>> MountManager::attach(
    MountPath path, std::shared_ptr<razu::RazuInterface> interface, std::array<uint8_t, 16> instance_id) {
  const uint64_t handle = interface->handle();
  std::shared_ptr<razu::RazuInterface> replaced;
  {
    std::unique_lock lock(interfaces_mu_);
    // A new handle gets an empty slot here, so the exchange yields null; a known handle yields the
    // interface it displaces.
    auto& held = interfaces_[handle];
    replaced = std::exchange(held, interface);
  }
  // Dropped after the lock is released, so if this was the last reference the destructor runs
  // without interfaces_mu_ held.
  replaced.reset();
  const std::string key = path.path().native();
  {
    std::unique_lock lock(mounts_mu_);
    // try_emplace leaves an existing mount at this path as it was.
    if (!mounts_.try_emplace(key, Mount{interface, instance_id}).second) {
      co_return std::unexpected(MountManagerError::internal(fmt::format("Mount double created for path {}", key)));
    }
  }
  // No lock is held over this await, since a coroutine can resume on another thread and a mutex
  // must be unlocked by its locker. Lookups already find the mount while it waits.
  auto ready = co_await interface->wait_until_ready();
  if (!ready) {
    {
      std::unique_lock lock(mounts_mu_);
      mounts_.erase(key);
    }
    {
      std::unique_lock lock(interfaces_mu_);
      interfaces_.erase(handle);
    }
    interface->gate().close();
    co_return std::unexpected(MountManagerError::internal(
        fmt::format("Failed waiting for mount to be ready: {}", ready.error().to_string())));
  }
  co_return std::expected<void, MountManagerError>();
}

std::expected<std::shared_ptr<razu::RazuFilesystem>, MountManagerError> MountManager::get_mount_filesystem_provider(
    const std::filesystem::path& working_tree) const {
  auto path = MountPath::make(working_tree);
  if (!path) {
    return std::unexpected(vorn_error_set::ext::forward_error_any<MountManagerError>(std::move(path).error(),
                                                                                     "Failed to make mount path"));
  }
  // Held until the provider is built, because the found entry is read through an iterator into the
  // map.
  std::shared_lock lock(mounts_mu_);
  auto found = mounts_.find(path->path().native());
  if (found == mounts_.end()) return std::unexpected(MountManagerError(leaf::InvalidPath{path->path().string()}));
  return std::make_shared<razu::RazuFilesystem>(path->path(), found->second.interface);
}

bool MountManager::has_mount(const MountPath& path) const {
  std::shared_lock lock(mounts_mu_);
  return mounts_.contains(path.path().native());
}

size_t MountManager::mount_count() const {
  std::shared_lock lock(mounts_mu_);
  return mounts_.size();
}

size_t MountManager::interface_count() const {
  std::shared_lock lock(interfaces_mu_);
  return interfaces_.size();
}

std::shared_ptr<MountManager> MountManagerState::mount_manager() {
  Slot& s = slot();
  std::shared_lock lock(s.mu);
  // The copy is made under the lock and keeps the manager alive for the caller after it is
  // released.
  return s.manager;
}

}  // namespace vorn_revision::fs::mount_manager
