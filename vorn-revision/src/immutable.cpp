#include "vorn-revision/src/immutable.h"

#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::immutable {

vorn_storage::read::ReadOptions read_options_from_repository(const repository::context::RepositoryContext& context) {
  auto command = runtime::try_execution_context();
  return vorn_storage::read::ReadOptions{
      .max_content_size = std::nullopt,
      .expand = true,
      .trust_remote = command && command->global_args.trust_remote,
      .use_local_store = true,
      .use_remote = true,
      .store_fetched = !context.direct_filesystem,
      .write_in_place = context.direct_write,
      .sync_file = command && command->global_args.sync_files,
      .create_parent_dirs = false,
      .priority = false,
      .local_only = false,
  };
}

}  // namespace vorn_revision::immutable
