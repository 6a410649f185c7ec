/*
 * Answers two yes-or-no questions about a working file by opening its content through the
 * operation and passing the source to the infer module. A missing file answers false to both,
 * while another failure to open is returned to the caller.
 */
#include "vorn-revision/src/fs/infer_door.h"

#include <utility>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/infer/infer.h"

namespace vorn_revision::fs::filesystem_provider {

// The operation is held by reference and must outlive the awaitable. The path is copied into the
// call below because the log line still needs it.
InstanceOperationImpl::Result<bool> infer_is_conflicted(const InstanceOperationImpl& operation, RelativePath path) {
  auto sourcing = operation.content_source(path);
  auto source = co_await std::move(sourcing);
  if (!source) {
    if (source.error().is<leaf::FileNotFound>()) co_return false;
    co_return std::unexpected(std::move(source).error());
  }
  auto testing = infer::infer_is_conflicted(std::move(*source));
  auto conflicted = co_await std::move(testing);
  // A read failure after a successful open is logged and answered with false, so the caller sees
  // no error.
  if (!conflicted) {
    VORN_LOG(vorn_base::log::Level::Detail, "vorn_revision::fs::filesystem_provider",
             "Conflict check cannot read {}: {}", path.as_str(), conflicted.error().to_string());
    co_return false;
  }
  co_return *conflicted;
}

InstanceOperationImpl::Result<bool> infer_is_diffable(const InstanceOperationImpl& operation, RelativePath path) {
  auto sourcing = operation.content_source(path);
  auto source = co_await std::move(sourcing);
  if (!source) {
    if (source.error().is<leaf::FileNotFound>()) co_return false;
    co_return std::unexpected(std::move(source).error());
  }
  auto testing = infer::infer_is_diffable(std::move(*source));
  auto diffable = co_await std::move(testing);
  // A failed test also becomes false here, without a log entry.
  co_return diffable.value_or(false);
}

}  // namespace vorn_revision::fs::filesystem_provider
