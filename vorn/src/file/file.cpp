#include "vorn/src/file/file.h"

#include <utility>
#include <vector>

#include "vorn-revision/src/file/stage.h"

namespace vorn::file {

namespace {

using call::RepositoryWriteToken;
using call::SharedRepository;
using call::VornErrorDetail;

boost::asio::awaitable<VornErrorDetail> stage_local(SharedRepository repository, VornFileStageArgs args,
                                                    std::optional<RepositoryWriteToken>) {
  vorn_revision::file::stage::VornFileStageArgs staged_args;
  staged_args.paths.reserve(args.paths.size());
  for (const VornString& path : args.paths) staged_args.paths.push_back(path.to_string());
  staged_args.scan = args.scan != 0;
  staged_args.case_change = args.case_change;
  auto staging = vorn_revision::file::stage::run_file_stage(repository, std::move(staged_args));
  auto staged = co_await std::move(staging);
  co_return call::detail_of(staged);
}

void debug_field(std::string& out, std::string_view name, const VornString& value) {
  out += name;
  out += ": ";
  value.debug(out);
}

}  // namespace

void VornFileStageArgs::debug(std::string& out) const {
  out += "VornFileStageArgs { paths: ";
  vorn_revision::interface::debug_strings(paths, out);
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

void VornFileObliterateArgs::debug(std::string& out) const {
  out += "VornFileObliterateArgs { ";
  debug_field(out, "address", address);
  out += ", ";
  debug_field(out, "path", path);
  out += " }";
}

boost::asio::awaitable<int32_t> stage(VornGlobalArgs global, VornFileStageArgs args, Callback callback) {
  auto running = call::repository_call<VornFileStageArgs>("vorn::file::stage", call::CallKind::Write, std::move(global),
                                                          std::move(args), std::move(callback), stage_local);
  co_return co_await std::move(running);
}

int32_t stage_blocking(VornGlobalArgs global, VornFileStageArgs args, Callback callback) {
  return call::run_blocking<VornFileStageArgs>(stage, std::move(global), std::move(args), std::move(callback));
}

}  // namespace vorn::file
