/*
 * Runs the file commands as coroutines. For four of them a public entry picks a call kind and
 * hands arguments, callback and a matching `_local` body to call::repository_call; the body turns
 * interface strings into engine types, awaits the engine and folds the outcome into a
 * VornErrorDetail. The unreached removal prepares its call and enters its context itself. The
 * `_blocking` twins pass the same coroutines to call::run_blocking. Writing branches the most: the
 * output is made absolute, the call kind follows from it, and the body then splits by address or
 * path, and an address write again by inside or outside the working tree.
 */
#include "vorn/src/file/file.h"

#include <utility>
#include <vector>

#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/file/info.h"
#include "vorn-revision/src/file/obliterate.h"
#include "vorn-revision/src/file/obliterate/unreached.h"
#include "vorn-revision/src/file/stage.h"
#include "vorn-revision/src/file/write.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/path.h"

namespace vorn::file {

namespace {

using call::RepositoryWriteToken;
using call::SharedRepository;
using call::VornErrorDetail;
using vorn_error_set::ext::forward_error_any;
using vorn_revision::file::write::WriteError;
using vorn_revision::fs::filesystem_provider::FileInfo;
using vorn_revision::fs::filesystem_provider::SharedOperation;
namespace leaf = vorn_base::error;
namespace stdfs = std::filesystem;
namespace write_ops = vorn_revision::file::write;

// The write token has no name because the engine call takes none, yet it is still a coroutine
// parameter: a token passed in lives in this frame until the staging has ended.
boost::asio::awaitable<VornErrorDetail> stage_local(SharedRepository repository, VornFileStageArgs args,
                                                    std::optional<RepositoryWriteToken>) {
  vorn_revision::file::stage::VornFileStageArgs staged_args;
  staged_args.paths.reserve(args.paths.size());
  for (const VornString& path : args.paths) staged_args.paths.push_back(path.to_string());
  // Any non-zero byte counts as true, so 2 scans just as 1 does.
  staged_args.scan = args.scan != 0;
  staged_args.case_change = args.case_change;
  auto staging = vorn_revision::file::stage::run_file_stage(repository, std::move(staged_args));
  // An asio awaitable starts nothing until it is awaited, and it can only be moved, so a named one
  // needs std::move here. The bodies below use the same two steps.
  auto staged = co_await std::move(staging);
  co_return call::detail_of(staged);
}

// Converts the user paths against the repository root before the engine is asked, so one path that
// cannot be converted fails the whole call before the lookup of the others begins.
boost::asio::awaitable<VornErrorDetail> info_local(SharedRepository repository, VornFileInfoArgs args,
                                                   std::optional<RepositoryWriteToken>) {
  using vorn_revision::file::info::InfoError;
  auto root = repository->require_path();
  if (!root) co_return call::detail_of(InfoError(leaf::InvalidArguments{std::move(root).error()}));
  auto paths = call::convert_user_paths(*root, args.paths);
  if (!paths)
    co_return call::detail_of(vorn_error_set::ext::forward_error_at<InfoError>(
        std::move(paths).error(), vorn_error_set::ext::Location::caller()));
  auto asking = vorn_revision::file::info::info(repository, std::move(*paths), std::move(args.revision).into_optional(),
                                                args.local != 0, args.filtered != 0);
  auto asked = co_await std::move(asking);
  co_return call::detail_of(asked);
}

// Reads the flag from the execution context of the running command, not from an argument. Without
// a context the answer is false and the write goes ahead, so the write helpers have to run inside
// the command's context for a dry run to take effect.
bool dry_run() {
  auto command = vorn_revision::runtime::try_execution_context();
  return command && command->global_args.dry_run;
}

// Writes through the filesystem operation it is given. The caller must have checked that
// `destination.inside` is set, since it is dereferenced without a test. Address and destination
// come by value, so the coroutine holds its own copies while it is suspended.
boost::asio::awaitable<std::expected<void, WriteError>> write_address_inside(SharedOperation op,
                                                                             SharedRepository repository,
                                                                             vorn_base::types::Address address,
                                                                             write_ops::Destination destination) {
  auto checking = op->file_info(*destination.inside);
  auto existing = co_await std::move(checking);
  if (!existing)
    co_return std::unexpected(
        forward_error_any<WriteError>(std::move(existing).error(), "Failed to check the output destination"));
  // The destination check comes before the dry-run exit, so a dry run still reports an occupied
  // destination as an error. Past that point it returns plain success, which the caller treats
  // like a finished write.
  auto free = write_ops::require_free_destination(existing->kind, destination.absolute);
  if (!free) co_return std::unexpected(std::move(free).error());
  if (dry_run()) co_return std::expected<void, WriteError>{};
  auto writing = op->set_file_to_immutable_store_contents(repository, *destination.inside, address);
  auto written = co_await std::move(writing);
  if (!written)
    co_return std::unexpected(forward_error_any<WriteError>(std::move(written).error(), "Failed to write file"));
  // When the second part of the result is false, the file is looked up once more. The info itself
  // is not used; what counts is that a failed lookup fails the command instead of letting it
  // report a written file.
  if (!written->second) {
    auto reading = op->file_info(*destination.inside);
    auto read = co_await std::move(reading);
    if (!read)
      co_return std::unexpected(forward_error_any<WriteError>(
          std::move(read).error(), "Failed to read the file written at " + destination.absolute.string()));
  }
  co_return std::expected<void, WriteError>{};
}

// The counterpart for destinations outside the working tree: no filesystem operation is involved,
// so the kind of whatever occupies the place comes from a plain stat and the content is read
// straight into the file.
boost::asio::awaitable<std::expected<void, WriteError>> write_address_outside(SharedRepository repository,
                                                                              vorn_base::types::Address address,
                                                                              stdfs::path absolute) {
  auto statting = vorn_io::driver::IoDriver::global().stat(absolute);
  auto status = co_await std::move(statting);
  // Stays NotExist when the stat reports NotFound, which is the normal case for a new file. Any
  // other stat error ends the call, because the kind would then be a guess and the check below
  // could let an existing file through.
  FileInfo::Kind kind = FileInfo::Kind::NotExist;
  if (status) {
    kind = FileInfo::from_stat(*status).kind;
  } else if (status.error().kind() != vorn_base::io_error::ErrorKind::NotFound) {
    co_return std::unexpected(
        WriteError::internal_with_context(std::move(status).error(), "checking output destination"));
  }
  auto free = write_ops::require_free_destination(kind, absolute);
  if (!free) co_return std::unexpected(std::move(free).error());
  // As in the inside case, the dry run leaves after the destination check and before the first
  // byte is written.
  if (dry_run()) co_return std::expected<void, WriteError>{};
  auto reading = vorn_revision::immutable::read_into_file(
      repository, address, absolute, vorn_revision::immutable::read_options_from_repository(*repository));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(forward_error_any<WriteError>(std::move(read).error(), "Failed to write file"));
  co_return std::expected<void, WriteError>{};
}

// The content at an address written to the destination; inside the working
// tree through a filesystem operation so the tree's bookkeeping sees it.
boost::asio::awaitable<std::expected<void, WriteError>> write_address(SharedRepository repository,
                                                                      std::string address_text, std::string output,
                                                                      const RepositoryWriteToken* token) {
  auto root = repository->require_path();
  if (!root) co_return std::unexpected(WriteError(leaf::InvalidArguments{std::move(root).error()}));
  // Access is checked before the address is parsed, so when both are wrong the caller hears about
  // the destination. `token` is null when the call runs without a write token.
  auto access = write_ops::check_destination_access(*root, output, token);
  if (!access) co_return std::unexpected(std::move(access).error());
  auto address = vorn_base::types::Address::parse(address_text);
  if (!address) co_return std::unexpected(WriteError(leaf::InvalidAddress{address_text}));
  auto destination = write_ops::write_destination(*root, output);
  if (!destination) co_return std::unexpected(std::move(destination).error());
  // A set `inside` selects the write through a filesystem operation; otherwise just the absolute
  // path is used.
  if (destination->inside) {
    // The lambda is no coroutine itself: it copies address and destination into the parameters of
    // write_address_inside. Its references point into this frame, which stays alive while the
    // await below is pending.
    auto body = [&](SharedOperation op) {
      return write_address_inside(std::move(op), repository, *address, *destination);
    };
    auto operating = vorn_revision::fs::filesystem_provider::with_operation<void, WriteError>(repository, body);
    auto written = co_await std::move(operating);
    if (!written) co_return std::unexpected(std::move(written).error());
  } else {
    auto writing = write_address_outside(repository, *address, destination->absolute);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  // Reached after success on either branch. Both helpers also return success for a dry run, so the
  // event then names a file that was not written.
  vorn_revision::event::VornEvent::make<write_ops::kWrittenFileEvent>(
      vorn_revision::event::VornEvent84Data{VornString::from_path(destination->absolute)})
      .send();
  co_return std::expected<void, WriteError>{};
}

// Chooses between the two sources of content. A non-empty address wins, and path and revision are
// then not looked at.
boost::asio::awaitable<VornErrorDetail> write_local(SharedRepository repository, VornFileWriteArgs args,
                                                    std::optional<RepositoryWriteToken> token) {
  // Points into this frame's own parameter. Both writes are awaited here before the frame ends, so
  // the pointer stays valid for as long as they use it.
  const RepositoryWriteToken* held = token ? &*token : nullptr;
  std::string output = args.output.to_string();
  if (!args.address.empty()) {
    auto writing = write_address(repository, args.address.to_string(), std::move(output), held);
    auto written = co_await std::move(writing);
    co_return call::detail_of(written);
  }
  auto writing = write_ops::write_file(repository, args.path.to_string(), std::move(output),
                                       std::move(args.revision).into_optional(), held);
  auto written = co_await std::move(writing);
  co_return call::detail_of(written);
}

// With an address the token is not handed on but stays in this frame until the removal has ended.
// With a path its ownership moves into obliterate_file.
boost::asio::awaitable<VornErrorDetail> obliterate_local(SharedRepository repository, VornFileObliterateArgs args,
                                                         std::optional<RepositoryWriteToken> token) {
  namespace ob = vorn_revision::file::obliterate;
  if (!args.address.empty()) {
    auto address = ob::parse_address(args.address.as_bytes());
    // A malformed address ends the call even if a path was given too; there is no fallback to the
    // path.
    if (!address) co_return call::detail_of(std::move(address).error());
    auto removing = ob::obliterate_address(repository, *address);
    auto removed = co_await std::move(removing);
    co_return call::detail_of(removed);
  }
  // obliterate_file takes a token by value, so a call that came without one passes a token made by
  // without_guard() instead.
  RepositoryWriteToken held = token ? std::move(*token) : RepositoryWriteToken::without_guard();
  auto removing = ob::obliterate_file(repository, args.path.to_string(), std::move(held));
  auto removed = co_await std::move(removing);
  co_return call::detail_of(removed);
}

// Parses the texts in order and keeps duplicates. The first text that is no hash fails the whole
// list, with that text in the message; an empty array gives an empty list.
std::expected<std::vector<vorn_base::types::Hash>, vorn_revision::file::obliterate::ObliterateError> revisions_of(
    const VornArray<VornString>& texts) {
  namespace ob = vorn_revision::file::obliterate;
  std::vector<vorn_base::types::Hash> out;
  for (const VornString& text : texts.as_span()) {
    auto parsed = vorn_base::types::Hash::parse(text.to_string());
    if (!parsed) {
      return std::unexpected(
          ob::ObliterateError(vorn_base::error::InvalidArguments{"not a revision: " + text.to_string()}));
    }
    out.push_back(*parsed);
  }
  return out;
}

boost::asio::awaitable<VornErrorDetail> obliterate_unreached_local(SharedRepository repository,
                                                                   VornFileObliterateUnreachedArgs args,
                                                                   std::optional<RepositoryWriteToken>) {
  // Both lists are parsed before the removal starts, so a bad hash among the staying revisions
  // cannot surface after content is already gone.
  auto victims = revisions_of(args.victims);
  if (!victims) co_return call::detail_of(victims.error());
  auto staying = revisions_of(args.staying);
  if (!staying) co_return call::detail_of(staying.error());
  auto removing = vorn_revision::file::obliterate::unreached::obliterate_unreached(repository, std::move(*victims),
                                                                                   std::move(*staying));
  auto removed = co_await std::move(removing);
  co_return call::detail_of(removed);
}

// A relative output names a place under the process's current directory,
// whatever working directory the command was given; the choice of call kind
// and the write itself then see the same destination.
void anchor_output(VornFileWriteArgs& args) {
  const std::string text = args.output.to_string();
  // An empty or absolute output is left as it is. With a current directory of /work, "out.blend"
  // becomes "/work/out.blend".
  if (text.empty() || text.front() == '/') return;
  auto made = vorn_revision::util::path::make_absolute_from(text, std::nullopt);
  // If no absolute path can be made, the output keeps its relative text and later steps deal with
  // it.
  if (made) args.output = VornString::from_path(*made);
}

// Appends the name, a colon and a space, then the value in its own debug form, without a separator
// after it; the callers add the commas.
void debug_field(std::string& out, std::string_view name, const VornString& value) {
  out += name;
  out += ": ";
  value.debug(out);
}

}  // namespace

void VornFileStageArgs::debug(std::string& out) const {
  out += "VornFileStageArgs { paths: ";
  vorn_revision::interface::debug_strings(paths, out);
  // std::to_string promotes the one-byte `scan` to int, so it prints as a number and not as a
  // character: ", case_change: 0, scan: 1 }".
  out += ", case_change: " + std::to_string(case_change) + ", scan: " + std::to_string(scan) + " }";
}

void VornFileInfoArgs::debug(std::string& out) const {
  out += "VornFileInfoArgs { paths: ";
  vorn_revision::interface::debug_strings(paths, out);
  out += ", ";
  debug_field(out, "revision", revision);
  out += ", local: " + std::to_string(local) + ", filtered: " + std::to_string(filtered) + " }";
}

void VornFileWriteArgs::debug(std::string& out) const {
  out += "VornFileWriteArgs { ";
  debug_field(out, "address", address);
  out += ", ";
  debug_field(out, "path", path);
  out += ", ";
  debug_field(out, "revision", revision);
  out += ", ";
  debug_field(out, "output", output);
  out += " }";
}

void VornFileObliterateUnreachedArgs::debug(std::string& out) const {
  out += "VornFileObliterateUnreachedArgs { victims: ";
  vorn_revision::interface::debug_strings(victims, out);
  out += ", staying: ";
  vorn_revision::interface::debug_strings(staying, out);
  out += " }";
}

void VornFileObliterateArgs::debug(std::string& out) const {
  out += "VornFileObliterateArgs { ";
  debug_field(out, "address", address);
  out += ", ";
  debug_field(out, "path", path);
  out += " }";
}

// Staging changes repository state, hence the Write kind. The arguments are moved along; the
// returned code is the one repository_call yields.
boost::asio::awaitable<int32_t> stage(VornGlobalArgs global, VornFileStageArgs args, Callback callback) {
  auto running = call::repository_call<VornFileStageArgs>("vorn::file::stage", call::CallKind::Write, std::move(global),
                                                          std::move(args), std::move(callback), stage_local);
  co_return co_await std::move(running);
}

int32_t stage_blocking(VornGlobalArgs global, VornFileStageArgs args, Callback callback) {
  return call::run_blocking<VornFileStageArgs>(stage, std::move(global), std::move(args), std::move(callback));
}

// Decides from paths alone, without opening the repository. It must see the output in its final
// form, which is why `write` anchors the output first.
call::CallKind write_call_kind(const VornGlobalArgs& global, const VornFileWriteArgs& args) {
  auto repository = vorn_revision::util::path::make_absolute_from(global.repository_path.to_string(), std::nullopt);
  // Without a usable repository path nothing proves that the output lies outside the tree, so the
  // stricter kind is chosen.
  if (!repository) return call::CallKind::Write;
  const bool inside =
      vorn_revision::util::path::is_path_inside_repository(*repository, stdfs::path(args.output.to_string()));
  return inside ? call::CallKind::Write : call::CallKind::Read;
}

boost::asio::awaitable<int32_t> info(VornGlobalArgs global, VornFileInfoArgs args, Callback callback) {
  auto running = call::repository_call<VornFileInfoArgs>("vorn::file::info", call::CallKind::Read, std::move(global),
                                                         std::move(args), std::move(callback), info_local);
  co_return co_await std::move(running);
}

int32_t info_blocking(VornGlobalArgs global, VornFileInfoArgs args, Callback callback) {
  return call::run_blocking<VornFileInfoArgs>(info, std::move(global), std::move(args), std::move(callback));
}

boost::asio::awaitable<int32_t> write(VornGlobalArgs global, VornFileWriteArgs args, Callback callback) {
  anchor_output(args);
  // The kind gets a statement of its own because the call below moves `global` and `args`.
  // Argument evaluation order is unspecified, so computing it inside that call could read
  // moved-from values.
  const call::CallKind kind = write_call_kind(global, args);
  auto running = call::repository_call<VornFileWriteArgs>("vorn::file::write", kind, std::move(global), std::move(args),
                                                          std::move(callback), write_local);
  co_return co_await std::move(running);
}

int32_t write_blocking(VornGlobalArgs global, VornFileWriteArgs args, Callback callback) {
  return call::run_blocking<VornFileWriteArgs>(write, std::move(global), std::move(args), std::move(callback));
}

boost::asio::awaitable<int32_t> obliterate(VornGlobalArgs global, VornFileObliterateArgs args, Callback callback) {
  auto running =
      call::repository_call<VornFileObliterateArgs>("vorn::file::obliterate", call::CallKind::Write, std::move(global),
                                                    std::move(args), std::move(callback), obliterate_local);
  co_return co_await std::move(running);
}

int32_t obliterate_blocking(VornGlobalArgs global, VornFileObliterateArgs args, Callback callback) {
  return call::run_blocking<VornFileObliterateArgs>(obliterate, std::move(global), std::move(args),
                                                    std::move(callback));
}

// Never through the service: the call names revisions of this process's
// own repository and is made by the program that holds its records.
boost::asio::awaitable<int32_t> obliterate_unreached(VornGlobalArgs global, VornFileObliterateUnreachedArgs args,
                                                     Callback callback) {
  auto preparing = call::prepare_repository_call(std::move(global), std::move(callback));
  auto prepared = co_await std::move(preparing);
  // An int32_t in the variant means preparation has already settled the call: its code is returned
  // and the body is not created.
  if (auto* code = std::get_if<int32_t>(&prepared)) co_return *code;
  call::Prepared ready = std::get<call::Prepared>(std::move(prepared));
  // The arguments type has no kServiceVariant, unlike those of the other commands, so the body is
  // started directly on the prepared path.
  auto running = call::detail::run_repository_body<VornFileObliterateUnreachedArgs>(
      "vorn::file::obliterate_unreached", call::CallKind::Write, std::move(ready.path), std::move(args),
      obliterate_unreached_local);
  // Nothing of `running` has executed yet, so wrapping it here puts the whole body under the
  // prepared context.
  auto in_context = call::detail::scoped(std::move(ready.context), std::move(running));
  co_return co_await std::move(in_context);
}

int32_t obliterate_unreached_blocking(VornGlobalArgs global, VornFileObliterateUnreachedArgs args, Callback callback) {
  return call::run_blocking<VornFileObliterateUnreachedArgs>(obliterate_unreached, std::move(global), std::move(args),
                                                             std::move(callback));
}

}  // namespace vorn::file
