#include "vorn-revision/src/fs/razu.h"

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/os.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::fs::razu {

namespace {

constexpr const char* kNotEnabled = "RAZU feature not enabled";

template <class E>
FsError wrapped(E error, std::string_view context) {
  return vorn_error_set::ext::forward_error_any<FsError>(std::move(error), context);
}

}  // namespace

// --- MountResources ----------------------------------------------------------------------------

std::shared_ptr<state::State> MountResources::current_read_state() const {
  std::shared_lock lock(read_state->mu);
  return read_state->state;
}

boost::asio::awaitable<std::expected<void, RazuWorkError>> MountResources::update_state() const {
  std::shared_ptr<state::State> next;
  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  if (anchor) {
    auto loading = state::State::deserialize(context, anchor->first);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<RazuWorkError>(std::move(loaded).error(),
                                                                                      "Failed to deserialize state"));
    }
    next = std::move(*loaded);
  }
  std::unique_lock lock(read_state->mu);
  read_state->state = std::move(next);
  co_return std::expected<void, RazuWorkError>();
}

// --- HandleGate --------------------------------------------------------------------------------

bool HandleGate::enter() noexcept {
  uint64_t now = count_.load();
  while (!(now & kClosing)) {
    if (count_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void HandleGate::leave() noexcept {
  count_.fetch_sub(1);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void HandleGate::close() {
  uint64_t before = count_.load();
  while (!count_.compare_exchange_weak(before, before | kClosing)) {
  }
  std::unique_lock lock(mu_);
  if (before & kClosing) {
    cv_.wait(lock, [&] { return closed_; });
    return;
  }
  cv_.wait(lock, [&] { return count_.load() == kClosing; });
  closed_ = true;
  cv_.notify_all();
}

bool HandleGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- RazuInterface ----------------------------------------------------------------------------

RazuInterface::~RazuInterface() { gate_.close(); }

RazuInterfaceError RazuInterface::no_razu_error(std::source_location at) {
  return RazuInterfaceError::internal(kNotEnabled, at);
}

std::expected<std::shared_ptr<RazuInterface>, RazuMountError> RazuInterface::mount(MountResources resources) {
  { [[maybe_unused]] MountResources released = std::move(resources); }
  return std::unexpected(RazuMountError::internal(kNotEnabled));
}

boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::wait_until_ready() const {
  co_return std::unexpected(no_razu_error());
}

boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::freeze() const {
  co_return std::unexpected(no_razu_error());
}

boost::asio::awaitable<std::expected<void, RazuInterfaceError>> RazuInterface::thaw(std::vector<std::string>,
                                                                                    bool) const {
  co_return std::unexpected(no_razu_error());
}

// --- RazuFilesystem ---------------------------------------------------------------------------

boost::asio::awaitable<std::expected<filesystem_provider::SharedOperation, FsError>> RazuFilesystem::begin_operation() {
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

std::vector<std::string> RazuOperation::written() const {
  std::lock_guard lock(mu_);
  return {written_.begin(), written_.end()};
}

boost::asio::awaitable<std::expected<filesystem_provider::FileInfo, FsError>> RazuOperation::file_info(
    RelativePath path) const {
  auto state = resources_.current_read_state();
  if (!state || !resources_.context) co_return std::unexpected(FsError::internal("Unable to find file node"));
  auto finding = state->find_node(resources_.context, path.to_string());
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(FsError::internal("Unable to find file node"));
  if (found->is_file()) co_return filesystem_provider::FileInfo::file((found->mode & 1) != 0, found->size, 0);
  co_return filesystem_provider::FileInfo::directory();
}

boost::asio::awaitable<std::expected<void, FsError>> RazuOperation::cache_contents(
    SharedContext context, vorn_base::types::Address address) const {
  auto options = immutable::read_options_from_repository(*context);
  auto reading = immutable::read(std::move(context), address, options);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(wrapped(std::move(read).error(), "Failed to cache file contents"));
  co_return std::expected<void, FsError>();
}

boost::asio::awaitable<std::expected<void, FsError>> RazuOperation::thaw(bool modified) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    paths.assign(written_.begin(), written_.end());
    written_.clear();
  }
  auto thawed = co_await interface_->thaw(std::move(paths), modified);
  if (!thawed) co_return std::unexpected(wrapped(std::move(thawed).error(), "Thawing RAZU file system"));
  co_return std::expected<void, FsError>();
}

}  // namespace vorn_revision::fs::razu
