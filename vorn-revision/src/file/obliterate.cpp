#include "vorn-revision/src/file/obliterate.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/file/obliterate/impact.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/stage/stage.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/path.h"

namespace vorn_revision::file::obliterate {

namespace {

namespace stdfs = std::filesystem;
using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::SharedOperation;
using repository::context::RepositoryContext;
using repository::context::SharedContext;
using util::path::RelativePath;
using vorn_base::types::Address;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

template <class E>
ObliterateError forwarded(E&& error, std::string_view context) {
  return forward_error_any<ObliterateError>(std::forward<E>(error), context);
}

bool dry_run_flag() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// The staged State's records are written with the caller's token, whether
// or not the context it handed over carries one.
SharedContext writing_context(const SharedContext& context,
                              const repository::write_token::RepositoryWriteToken& token) {
  if (context->write_token) return context;
  return std::make_shared<const RepositoryContext>(context->inherited().with_write_token(token));
}

ObliterateResult<void> finish(SharedOperation operation, std::expected<void, ObliterateError> body) {
  auto finalizing = operation->finalize();
  auto finalized = co_await std::move(finalizing);
  if (!body) co_return body;
  if (!finalized) {
    co_return std::unexpected(forwarded(std::move(finalized).error(), "Failed to finish filesystem operation"));
  }
  co_return body;
}

}  // namespace

std::expected<Address, ObliterateError> parse_address(std::string_view text) {
  auto parsed = Address::parse(text);
  if (!parsed) return std::unexpected(ObliterateError(leaf::InvalidAddress{std::string(text)}));
  return *parsed;
}

ObliterateResult<void> obliterate_address(SharedContext context, Address address) {
  auto checking = impact::warn(context, address);
  co_await std::move(checking);

  auto counts = std::make_shared<vorn_storage::store_types::ObliterationCounts>();
  if (!dry_run_flag()) {
    auto removing =
        context->immutable_store->obliterate(context->immutable_store, context->repository_id, address, counts);
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return std::unexpected(forwarded(std::move(removed).error(),
                                          fmt::format("Failed to obliterate an address: {}", address.to_string())));
    }
    // No remote, or one without an administration service, leaves the local removal as the whole job.
    auto connecting = context->remote();
    auto connection = co_await std::move(connecting);
    if (connection) {
      auto asking = (*connection)->admin();
      auto admin = co_await std::move(asking);
      if (admin) {
        auto remote_removing = (*admin)->obliterate(address);
        auto remote_removed = co_await std::move(remote_removing);
        if (!remote_removed) {
          co_return std::unexpected(
              forwarded(std::move(remote_removed).error(),
                        fmt::format("Failed to obliterate a remote address: {}", address.to_string())));
        }
      }
    }
  }
  event::VornEvent::make<kObliterateEvent>(
      event::VornFileObliterateEventData{address, counts->entries.load(), counts->payloads.load()})
      .send();
  co_return std::expected<void, ObliterateError>{};
}

ObliterateResult<void> obliterate_file(SharedContext context, std::string user_path,
                                       repository::write_token::RepositoryWriteToken write_token) {
  auto root = context->require_path();
  if (!root) co_return std::unexpected(ObliterateError(leaf::InvalidArguments{std::move(root).error()}));
  auto resolving = RelativePath::new_from_user_path(*root, stdfs::path(user_path));
  if (!resolving) co_return std::unexpected(forwarded(std::move(resolving).error(), "resolving user path"));
  const RelativePath path = std::move(*resolving);
  const std::string path_text = path.to_string();

  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) {
    co_return std::unexpected(forwarded(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  }
  auto staging = instance::load_staged_revision(context);
  auto staged = co_await std::move(staging);
  Hash revision = anchor->first;
  if (staged && *staged && !(*staged)->is_zero()) revision = **staged;

  auto loading = state::State::deserialize(context, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "Failed to deserialize state"));
  const state::SharedState state = std::move(*loaded);
  auto finding = state->find_node_link(context, path_text);
  auto found = co_await std::move(finding);
  if (!found || found->node == 0 || found->node == node::NO_NODE) {
    co_return std::unexpected(ObliterateError(leaf::FileNotFound{path_text}));
  }
  const uint32_t id = found->node;
  auto reading = state->node(context, id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(ObliterateError(leaf::FileNotFound{path_text}));
  if (!record->is_file()) co_return std::unexpected(ObliterateError(leaf::InvalidPath{path_text}));

  auto beginning = fs::filesystem_provider::begin_operation_of(context);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(forwarded(std::move(begun).error(), "Failed to start filesystem operation"));
  const SharedOperation operation = std::move(*begun);
  // A directory standing where the file was must survive: it is refused
  // before the store loses anything.
  auto asking = operation->file_info(path);
  auto existing = co_await std::move(asking);
  if (existing && existing->kind == FileInfo::Kind::Directory) {
    auto ending = finish(operation, std::unexpected(ObliterateError(leaf::InvalidPath{path_text})));
    co_return co_await std::move(ending);
  }

  auto obliterating = obliterate_address(context, record->address);
  auto obliterated = co_await std::move(obliterating);
  if (!obliterated) {
    auto ending = finish(operation, std::move(obliterated));
    co_return co_await std::move(ending);
  }
  auto removing = operation->remove(path);
  auto removed = co_await std::move(removing);
  std::expected<void, ObliterateError> removal;
  if (!removed)
    removal = std::unexpected(forwarded(std::move(removed).error(), "Failed to remove the obliterated path"));
  auto ending = finish(operation, std::move(removal));
  auto ended = co_await std::move(ending);
  if (!ended) co_return ended;

  const SharedContext writer = writing_context(context, write_token);
  vorn_revision::stage::StageStats stats;
  auto deleting = vorn_revision::stage::stage_delete(writer, state, path, id, stats, 0);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(forwarded(std::move(deleted).error(), "Failed to stage deleted path"));
  auto serializing = state->serialize(writer);
  auto serialized = co_await std::move(serializing);
  if (!serialized) {
    co_return std::unexpected(forwarded(std::move(serialized).error(), "Failed to serialize staged obliterate state"));
  }
  auto anchoring_staged = instance::store_staged_anchor(writer, *serialized);
  auto anchored = co_await std::move(anchoring_staged);
  if (!anchored)
    co_return std::unexpected(forwarded(std::move(anchored).error(), "Failed to serialize revision anchor"));
  co_return std::expected<void, ObliterateError>{};
}

int32_t result_code(const ObliterateError& error) { return vorn_base::error::result_code(error); }

}  // namespace vorn_revision::file::obliterate
