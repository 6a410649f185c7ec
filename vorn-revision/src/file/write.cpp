/*
 * Writes the content of one file, as a chosen revision holds it, to a path on disk. The entry
 * point checks access to the destination, settles the revision, loads its State and looks up the
 * file's node together with the context that holds the content. It then branches on the
 * destination: a path in the working tree is written through a filesystem operation, any other
 * directly through the IO driver. Both branches apply the same rule for an occupied destination
 * before they write, and the written-file event is sent only after the branch has succeeded.
 */
#include "vorn-revision/src/file/write.h"

#include <fmt/format.h>

#include <utility>

#include "vorn-base/src/log.h"
#include "vorn-base/src/result_code.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/fs/node_write.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/node.h"
#include "vorn-revision/src/revision.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::file::write {

namespace {

namespace stdfs = std::filesystem;
using fs::filesystem_provider::FileInfo;
using fs::filesystem_provider::SharedOperation;
using repository::context::SharedContext;
using util::path::RelativePath;
using vorn_base::types::Hash;
using vorn_error_set::ext::forward_error_any;

// Turns an error of another module into a WriteError and attaches the text saying which step
// failed.
template <class E>
WriteError forwarded(E&& error, std::string_view context) {
  return forward_error_any<WriteError>(std::forward<E>(error), context);
}

// Outside a running command there are no global arguments and the flag reads as false, so nothing
// is overwritten by default.
bool force_flag() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.force;
}
bool dry_run_flag() {
  auto command = runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// The revision whose file is written: the specifier's, else the staged state, else the current one.
WriteResult<Hash> chosen_revision(SharedContext context, const std::optional<std::string>& revision) {
  if (revision) {
    // A named revision needs a running command, because the search location comes from its global
    // arguments.
    const auto command = runtime::execution_context();
    auto resolving = revision::resolve(context, *revision, command->global_args.search_location());
    auto resolved = co_await std::move(resolving);
    // The resolver's own reason is dropped: the caller only learns that this text names no revision.
    if (!resolved) co_return std::unexpected(WriteError(leaf::RevisionNotFound{*revision}));
    co_return *resolved;
  }
  // The anchor is loaded before the staged revision is asked for, so an unreadable anchor fails
  // the call even if a staged State would have been chosen.
  auto anchoring = instance::load_current_anchor(context);
  auto anchor = co_await std::move(anchoring);
  if (!anchor) {
    co_return std::unexpected(forwarded(std::move(anchor).error(), "Failed to deserialize current revision anchor"));
  }
  auto staging = instance::load_staged_revision(context);
  auto staged = co_await std::move(staging);
  // Three conditions have to hold: the load succeeded, it returned a value, and that value is not
  // the zero hash. Otherwise the anchor's revision is used.
  if (staged && *staged && !(*staged)->is_zero()) co_return **staged;
  co_return anchor->first;
}

// The file node of the path and the context holding its content.
WriteResult<std::pair<SharedContext, node::Node>> file_node(SharedContext context, state::SharedState state,
                                                            const RelativePath& path) {
  // Each way of failing here, from a missing link to a node that is a directory, gives the same
  // error with the path as asked for.
  auto not_found = [&] { return WriteError(leaf::FileNotFound{path.to_string()}); };
  auto finding = state->find_node_link(context, path.to_string());
  auto link = co_await std::move(finding);
  if (!link || link->node == 0 || link->node == node::NO_NODE) co_return std::unexpected(not_found());
  const uint32_t id = link->node;
  // The link may lead into another repository's State, such as a layer's. The node is therefore
  // read from the resolved State with the resolved context, and that context is handed back
  // because the content has to be fetched through it.
  auto resolving = node::NodeLink::resolve(*link, context, state);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(not_found());
  auto reading = resolved->second->node(resolved->first, id);
  auto record = co_await std::move(reading);
  if (!record || !record->is_file()) co_return std::unexpected(not_found());
  co_return std::pair{resolved->first, *record};
}

// Reduces a raw stat to the kinds a filesystem operation reports, so one rule can judge
// destinations in and out of the tree.
FileInfo::Kind kind_of(const vorn_io::stat::Stat& status) { return FileInfo::from_stat(status).kind; }

WriteResult<void> write_inside_operation(SharedOperation op, SharedContext holder, RelativePath inside,
                                         stdfs::path absolute, node::Node node) {
  auto checking = op->file_info(inside);
  auto existing = co_await std::move(checking);
  if (!existing) {
    co_return std::unexpected(forwarded(std::move(existing).error(), "Failed to check the output destination"));
  }
  // Has to come before the write, which would otherwise replace a file without the force flag. The
  // absolute path serves only the error text here.
  auto free = require_free_destination(existing->kind, absolute);
  if (!free) co_return std::unexpected(std::move(free).error());
  auto writing = fs::filesystem_provider::set_file_to_node<WriteError>(op, holder, inside, node);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return std::expected<void, WriteError>{};
}

WriteResult<void> write_inside(SharedContext context, SharedContext holder, RelativePath inside, stdfs::path absolute,
                               node::Node node) {
  // Captures by reference, which holds because the lambda and the parameters live in this
  // coroutine's frame until the await below ends. The operation is opened on the destination's
  // repository, while the content comes from the holder, which may be a different one.
  auto body = [&](SharedOperation op) { return write_inside_operation(std::move(op), holder, inside, absolute, node); };
  auto operating = fs::filesystem_provider::with_operation<void, WriteError>(std::move(context), body);
  co_return co_await std::move(operating);
}

WriteResult<void> write_outside(SharedContext holder, stdfs::path absolute, node::Node node) {
  auto statting = vorn_io::driver::IoDriver::global().stat(absolute);
  auto status = co_await std::move(statting);
  // A missing destination is the ordinary case: NotFound leaves this value standing, and any other
  // stat error ends the write.
  FileInfo::Kind kind = FileInfo::Kind::NotExist;
  if (status) {
    kind = kind_of(*status);
  } else if (status.error().kind() != vorn_base::io_error::ErrorKind::NotFound) {
    co_return std::unexpected(
        WriteError::internal_with_context(std::move(status).error(), "checking output destination"));
  }
  auto free = require_free_destination(kind, absolute);
  if (!free) co_return std::unexpected(std::move(free).error());
  // Placed after the check, so a dry run still reports an occupied destination but creates no
  // file.
  if (dry_run_flag()) co_return std::expected<void, WriteError>{};

  auto reading =
      immutable::read_into_file(holder, node.address, absolute, immutable::read_options_from_repository(*holder));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(forwarded(std::move(read).error(), "Failed to write file"));
  // The read may return no metadata; the file is then asked for it, since setting the executable
  // bit takes it as input. The lowest bit of the node's mode decides: 5 sets it, 4 clears it.
  std::optional<struct ::stat> metadata = read->metadata;
  if (!metadata) {
    auto asking = vorn_io::driver::IoDriver::global().metadata(absolute);
    auto asked = co_await std::move(asking);
    if (!asked)
      co_return std::unexpected(WriteError::internal_with_context(std::move(asked).error(), "Failed to write file"));
    metadata = *asked;
  }
  // A failure to set the bit is only logged there: the content is what the caller asked for.
  co_await util::fs::metadata_set_executable(absolute, (node.mode & 1) != 0, metadata);
  co_return std::expected<void, WriteError>{};
}

}  // namespace

std::expected<void, WriteError> check_destination_access(const stdfs::path& root, std::string_view output,
                                                         const repository::write_token::RepositoryWriteToken* token) {
  // Only the token's presence counts. Without one, an output inside the repository is refused with
  // WriteRequired, while an output elsewhere is allowed.
  if (token != nullptr) return {};
  if (util::path::is_path_inside_repository(root, stdfs::path(output))) {
    return std::unexpected(WriteError(leaf::WriteRequired{}));
  }
  return {};
}

std::expected<Destination, WriteError> write_destination(const stdfs::path& root, std::string_view output) {
  Destination destination;
  // A leading slash means the path is taken as it stands; other text is made absolute first. The
  // empty test must come first, as front() is undefined on an empty view.
  if (!output.empty() && output.front() == '/') {
    destination.absolute = stdfs::path(output);
  } else {
    auto made = util::path::make_absolute(output);
    if (!made) return std::unexpected(WriteError(leaf::InvalidPath{std::string(output)}));
    destination.absolute = std::move(*made);
  }
  // Filled only for a path in the working tree, and this is what selects the branch in write_file.
  // With root /work and output /work/a/b.txt it is a/b.txt.
  destination.inside = util::path::repository_relative_path(root, destination.absolute);
  return destination;
}

// Force replaces a plain file only. A directory or any other kind is refused with or without it.
std::expected<void, WriteError> require_free_destination(FileInfo::Kind kind, const stdfs::path& destination) {
  if (kind == FileInfo::Kind::NotExist) return {};
  if (kind == FileInfo::Kind::File && force_flag()) return {};
  return std::unexpected(WriteError(leaf::InvalidPath{destination.string()}));
}

WriteResult<void> write_file(SharedContext context, std::string path, std::string output,
                             std::optional<std::string> revision,
                             const repository::write_token::RepositoryWriteToken* write_token) {
  // An empty specifier counts as none, so the staged or current revision is used instead of a
  // failing lookup of empty text.
  if (revision && revision->empty()) revision.reset();
  auto root = context->require_path();
  if (!root) co_return std::unexpected(WriteError(leaf::InvalidArguments{std::move(root).error()}));
  // Comes before anything is loaded, so a caller lacking the token is turned away without reading
  // a State.
  auto access = check_destination_access(*root, output, write_token);
  if (!access) co_return std::unexpected(std::move(access).error());
  auto source = RelativePath::new_from_user_path(*root, stdfs::path(path));
  if (!source) co_return std::unexpected(forwarded(std::move(source).error(), "resolving user path"));

  auto choosing = chosen_revision(context, revision);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto destination = write_destination(*root, output);
  if (!destination) co_return std::unexpected(std::move(destination).error());

  auto loading = state::State::deserialize(context, *chosen);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forwarded(std::move(loaded).error(), "Failed to deserialize state"));
  auto finding = file_node(context, *loaded, *source);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto [holder, node] = std::move(*found);

  if (destination->inside) {
    auto writing = write_inside(context, holder, *destination->inside, destination->absolute, node);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
  } else {
    auto writing = write_outside(holder, destination->absolute, node);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  // Carries the absolute path, so a relative output is reported in its resolved form.
  event::VornEvent::make<kWrittenFileEvent>(
      event::VornEvent84Data{interface::VornString::from_path(destination->absolute)})
      .send();
  co_return std::expected<void, WriteError>{};
}

int32_t result_code(const WriteError& error) { return vorn_base::error::result_code(error); }

}  // namespace vorn_revision::file::write
