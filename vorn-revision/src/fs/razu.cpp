/*
 * Prepares the stores, paths and read view that a virtual mount needs, and refuses each call that
 * would reach the mount service itself. Premounting builds a MountResources step by step and ends
 * by loading the current State into a read state that copies of the resources share behind a
 * reader-writer lock. An operation answers path lookups from that State, collects written paths
 * under its own mutex and passes them on when it thaws. Beginning an operation depends on a
 * successful freeze, so here it stops with the refusal. Failures from lower layers are converted
 * to the caller's error set with a short context text.
 */
#include "vorn-revision/src/fs/razu.h"

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/fs/invalid_filesystem_provider.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/global/external_dir.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/relay.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/stores.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::fs::razu {

namespace {

constexpr const char* kNotEnabled = "RAZU feature not enabled";

template <class E>
FsError wrapped(E error, std::string_view context) {
  return vorn_error_set::ext::forward_error_any<FsError>(std::move(error), context);
}

template <class E>
RazuMountError premount_error(E error, std::string_view context) {
  return vorn_error_set::ext::forward_error_any<RazuMountError>(std::move(error), context);
}

// The text with one NUL after it; none when the text holds a NUL already.
std::optional<std::string> nul_terminated(std::string text) {
  // A NUL inside the text would make a reader of C strings stop early, so such text is rejected,
  // not cut. The added NUL is part of the string's length: "ab" comes back with size 3.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  text.push_back('\0');
  return text;
}

}  // namespace

// --- MountResources ----------------------------------------------------------------------------

std::shared_ptr<state::State> MountResources::current_read_state() const {
  // Returning a copy of the pointer under the shared lock lets the caller go on using this State
  // after update_state has swapped in another.
  std::shared_lock lock(read_state->mu);
  return read_state->state;
}

// The steps run in dependency order: directory, immutable store, mutable store, claims, context,
// texts, then the first read state. Each failure returns at once under its own context text, and
// the resources built so far go with the coroutine's locals.
boost::asio::awaitable<std::expected<MountResources, RazuMountError>> MountResources::premount_instance_with_config(
    std::filesystem::path mount_path, std::string mount_name, std::array<uint8_t, 16> instance_id,
    vorn_base::types::Partition repository_id, repository::config::RepositoryConfig config, bool verify_write) {
  namespace stores = repository::stores;
  // Checked before the first directory is created, so a refused configuration leaves nothing on
  // disk.
  if (!config.vfs || config.vfs->vfs_type != repository::config::VfsType::Razu)
    co_return std::unexpected(RazuMountError::internal("Attempting to mount a non-RAZU instance"));
  auto finding = global::external_dir::external_dir_for_instance(instance_id);
  if (!finding) co_return std::unexpected(premount_error(std::move(finding).error(), "Finding instance directory"));
  const std::filesystem::path instance_dir = std::move(*finding);

  MountResources resources;
  resources.write_directory = instance_dir / "write";
  auto making = vorn_io::driver::IoDriver::global().create_dir_all(resources.write_directory);
  auto made = co_await std::move(making);
  if (!made)
    co_return std::unexpected(
        RazuMountError::internal_with_context(std::move(made).error(), "Creating write directory for RAZU mount"));

  // Without a store section every option stays unset and writes are not verified.
  const std::filesystem::path dot = instance_dir / ".vorn";
  const stores::StoreOptions options = config.store ? config.store->to_options() : stores::StoreOptions{};
  const bool verify = config.store && verify_write;
  auto creating_immutable = stores::create_client_immutable_store(dot, options, config, verify);
  auto immutable = co_await std::move(creating_immutable);
  if (!immutable) co_return std::unexpected(premount_error(std::move(immutable).error(), "Creating immutable store"));
  // The mutable store is created over the immutable one, so that one has to exist first.
  auto creating_mutable = stores::create_client_mutable_store(dot, immutable->store, config);
  auto mutable_store = co_await std::move(creating_mutable);
  if (!mutable_store)
    co_return std::unexpected(
        premount_error(std::move(mutable_store).error(), "Creating and claiming the stores for the mount"));
  auto claiming = stores::claim_stores(immutable->store, mutable_store->store);
  auto held = co_await std::move(claiming);
  // The opening claims go only once the mount's own holds are taken.
  immutable->opening_claim.reset();
  // Both opening claims are dropped before the result is checked, so they are let go when claiming
  // failed as well.
  mutable_store->opening_claim.reset();
  if (!held)
    co_return std::unexpected(
        premount_error(std::move(held).error(), "Creating and claiming the stores for the mount"));

  // The mount serves its working tree itself: this context reads and writes
  // the stores only.
  auto built = repository::context::RepositoryContext::new_with_state(
      repository::context::ContextPaths{mount_path, dot}, immutable->store, mutable_store->store, repository_id,
      instance_id, repository::context::RemoteState::no_remote(), nullptr,
      std::make_shared<invalid_filesystem_provider::InvalidFilesystemProvider>());
  // The hold moves into the context, which ties the mount's claim on the stores to the context
  // that uses them.
  resources.context = std::make_shared<const repository::context::RepositoryContext>(
      std::move(built).with_store_hold(std::move(*held)));

  const std::string mount_text = mount_path.string();
  if (!vorn_base::text::is_valid_utf8(mount_text))
    co_return std::unexpected(RazuMountError::internal("Unable to stringify mount path"));
  auto name = nul_terminated(std::move(mount_name));
  if (!name) co_return std::unexpected(RazuMountError::internal("Nul terminating mount name"));
  auto write = nul_terminated(resources.write_directory.string());
  if (!write) co_return std::unexpected(RazuMountError::internal("Nul terminating write path"));
  auto mount = nul_terminated(mount_text);
  if (!mount) co_return std::unexpected(RazuMountError::internal("Nul terminating mount path"));
  resources.mount_name_nul = std::move(*name);
  resources.write_path_nul = std::move(*write);
  resources.mount_path_nul = std::move(*mount);

  // The mount's view is brought up to date outside the caller's command:
  // its own context, the caller's arguments, events to nobody.
  const auto caller = runtime::try_execution_context();
  auto own = std::make_shared<runtime::ExecutionContext>(caller ? caller->global_args : interface::VornGlobalArgs{},
                                                         relay::EventDispatcher::make(std::nullopt),
                                                         runtime::ExecutionContext::kDefaultContext);
  // The awaitable returned by update_state refers to the local resources, which stay in this
  // coroutine's frame until the await below has finished.
  auto updating = vorn_base::runtime::VORN_CONTEXT.scope(
      std::shared_ptr<const vorn_base::runtime::ContextValue>(std::move(own)), resources.update_state());
  auto updated = co_await std::move(updating);
  // A missing anchor does not end up here, because update_state counts it as success with no
  // State. Only a State that fails to deserialize stops the premount.
  if (!updated) co_return std::unexpected(premount_error(std::move(updated).error(), "Updating state before mounting"));
  co_return resources;
}

boost::asio::awaitable<std::expected<void, RazuWorkError>> MountResources::update_state() const {
  std::shared_ptr<state::State> next;
  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  // Failure to load the anchor is not reported: next stays null and the swap below clears whatever
  // State was presented before.
  if (anchor) {
    auto loading = state::State::deserialize(context, anchor->first);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<RazuWorkError>(std::move(loaded).error(),
                                                                                      "Failed to deserialize state"));
    }
    next = std::move(*loaded);
  }
  // The lock is taken after the last await, so readers wait only for a pointer swap and the mutex
  // is not held while the coroutine is suspended, when it might resume on another thread.
  std::unique_lock lock(read_state->mu);
  read_state->state = std::move(next);
  co_return std::expected<void, RazuWorkError>();
}

// --- HandleGate --------------------------------------------------------------------------------

bool HandleGate::enter() noexcept {
  // A failed exchange reloads now, so the closing bit is tested again before each retry. No handle
  // can therefore be added once the bit is set.
  uint64_t now = count_.load();
  while (!(now & kClosing)) {
    if (count_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

// Must be paired with one enter that returned true. An unpaired call on a count of 0 would wrap to
// all ones, which also sets the closing bit.
void HandleGate::leave() noexcept {
  count_.fetch_sub(1);
  // Taking the mutex between the decrement and the notify keeps the wake-up from falling between a
  // closer's test of the count and its sleep, where it would be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// A thread that still holds a handle must not call this, since the wait would need that thread's
// own leave.
void HandleGate::close() {
  uint64_t before = count_.load();
  // The exchange leaves in before the value from just before the bit was set, so exactly one
  // caller sees it clear and becomes the one that drains the gate.
  while (!count_.compare_exchange_weak(before, before | kClosing)) {
  }
  std::unique_lock lock(mu_);
  if (before & kClosing) {
    cv_.wait(lock, [&] { return closed_; });
    return;
  }
  // With two handles open the count is kClosing + 2; two leaves bring it to exactly kClosing and
  // end the wait.
  cv_.wait(lock, [&] { return count_.load() == kClosing; });
  closed_ = true;
  // Wakes the later closers, which wait for closed_ and not for the count.
  cv_.notify_all();
}

// Stays false while a closing gate still has open handles, although enter already refuses by then.
bool HandleGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- RazuInterface ----------------------------------------------------------------------------

RazuInterface::~RazuInterface() { gate_.close(); }

RazuInterfaceError RazuInterface::no_razu_error(std::source_location at) {
  // The default argument is evaluated where the function is called, so the error carries the
  // location of the refusing method, not of this helper.
  return RazuInterfaceError::internal(kNotEnabled, at);
}

std::expected<std::shared_ptr<RazuInterface>, RazuMountError> RazuInterface::mount(MountResources resources) {
  { [[maybe_unused]] MountResources released = std::move(resources); }
  // The resources are gone before the error is built. If they held the last reference to the
  // context, its hold on the stores has ended too.
  return std::unexpected(RazuMountError::internal(kNotEnabled));
}

boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::wait_until_ready() const {
  co_return std::unexpected(no_razu_error());
}

boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::freeze() const {
  co_return std::unexpected(no_razu_error());
}

// The paths arrive by value and are dropped with the refusal.
boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::thaw(std::vector<std::string>,
                                                                                    bool) const {
  co_return std::unexpected(no_razu_error());
}

// --- RazuFilesystem ---------------------------------------------------------------------------

boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, FsError>> RazuFilesystem::begin_operation() {
  // A refused freeze returns before an operation is created, so there is nothing to thaw
  // afterwards.
  auto frozen = co_await interface_->freeze();
  if (!frozen) co_return std::unexpected(wrapped(std::move(frozen).error(), "Freezing RAZU file system"));
  auto razu =
      std::make_shared<RazuOperation>(std::make_shared<const os::OsOperation>(mount_path_), interface_, mount_path_);
  co_return std::make_shared<filesystem_provider::InstanceOperationImpl>(
      filesystem_provider::StaticDispatchInstanceOperation{.os = nullptr, .razu = std::move(razu)},
      /*holds_whole_revisions=*/false);
}

// --- RazuOperation ----------------------------------------------------------------------------

RazuOperation::RazuOperation(std::shared_ptr<const os::OsOperation> os, std::shared_ptr<RazuInterface> interface,
                             std::filesystem::path mount_path, MountResources resources)
    : os_(std::move(os)),
      interface_(std::move(interface)),
      mount_path_(std::move(mount_path)),
      resources_(std::move(resources)) {}

void RazuOperation::record_written(const RelativePath& path) {
  if (path.is_root()) return;
  std::lock_guard lock(mu_);
  written_.insert(path.to_string());
}

// Returns a snapshot in no particular order, as the paths are kept in an unordered set.
std::vector<std::string> RazuOperation::written() const {
  std::lock_guard lock(mu_);
  return {written_.begin(), written_.end()};
}

boost::asio::awaitable<std::expected<filesystem_provider::FileInfo, FsError>> RazuOperation::file_info(
    RelativePath path) const {
  // The local pointer keeps this State alive across the await, even if an update replaces it
  // meanwhile.
  auto state = resources_.current_read_state();
  // An operation built with default resources has neither a State nor a context and gets this
  // error for every path.
  if (!state || !resources_.context) co_return std::unexpected(FsError::internal("Unable to find file node"));
  auto finding = state->find_node(resources_.context, path.to_string());
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(FsError::internal("Unable to find file node"));
  // The lowest mode bit decides whether the file is executable: octal 0755 has it set, 0644 does
  // not.
  if (found->is_file()) co_return filesystem_provider::FileInfo::file((found->mode & 1) != 0, found->size, 0);
  co_return filesystem_provider::FileInfo::directory();
}

boost::asio::awaitable<std::expected<void, FsError>> RazuOperation::cache_contents(
    SharedContext context, vorn_base::types::Address address) const {
  // The options are read before the next line moves the context away.
  auto options = immutable::read_options_from_repository(*context);
  auto reading = immutable::read(std::move(context), address, options);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(wrapped(std::move(read).error(), "Failed to cache file contents"));
  co_return std::expected<void, FsError>();
}

boost::asio::awaitable<std::expected<void, FsError>> RazuOperation::thaw(bool modified) {
  std::vector<std::string> paths;
  {
    // Copying and clearing under one lock puts a path recorded at the same time either in this
    // batch or in the next, never in both. The lock ends with the block, before the await, and a
    // refused thaw does not put the paths back.
    std::lock_guard lock(mu_);
    paths.assign(written_.begin(), written_.end());
    written_.clear();
  }
  auto thawed = co_await interface_->thaw(std::move(paths), modified);
  if (!thawed) co_return std::unexpected(wrapped(std::move(thawed).error(), "Thawing RAZU file system"));
  co_return std::expected<void, FsError>();
}

}  // namespace vorn_revision::fs::razu
