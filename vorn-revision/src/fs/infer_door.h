// The working tree's two content tests of an open filesystem operation:
// whether a working file still holds conflict markers, and whether it is
// text a line merge can handle. Both read through the operation's content
// source and answer false for a missing file.
//
//   auto conflicted = co_await infer_is_conflicted(*op, path);   // commit refuses a file still in conflict
//   auto diffable = co_await infer_is_diffable(*op, path);       // the file merge tries text only then
//
// They sit beside the operation rather than in it so that the operation's
// header, which nearly every unit of the layer includes, stays as it is.
#pragma once

#include "vorn-revision/src/fs/filesystem_provider.h"

namespace vorn_revision::fs::filesystem_provider {

// An unreadable file is not conflicted; the failed read is logged.
InstanceOperationImpl::Result<bool> infer_is_conflicted(const InstanceOperationImpl& operation, RelativePath path);
// An unreadable file is not diffable.
InstanceOperationImpl::Result<bool> infer_is_diffable(const InstanceOperationImpl& operation, RelativePath path);

}  // namespace vorn_revision::fs::filesystem_provider
