// Reading and writing a repository's content blobs through its opened
// context: the options the storage pipelines get for one repository.
//
//   auto options = read_options_from_repository(*context);
//   co_await vorn_storage::read::read_into_file(options, ..., context->repository_id, address, session);
#pragma once

#include "vorn-storage/src/read.h"

namespace vorn_revision::repository::context {
class RepositoryContext;
}

namespace vorn_revision::immutable {

// Repository reads: expanded content, local store first, remote allowed;
// fetched fragments are kept unless the context reads the file system
// directly; files are written in place when the context asks for direct
// writes. Payload trust and file syncing come from the running command.
vorn_storage::read::ReadOptions read_options_from_repository(const repository::context::RepositoryContext& context);

}  // namespace vorn_revision::immutable
