// The Vorn benchmarks' working tree: an offline repository created in a
// scratch folder, with the global folder kept inside it too.
//
//   auto refused = vorn_bench::create_offline_repository(scratch.path(), tree);
//   if (refused) error = *refused;
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn-revision/src/repository/create.h"
#include "vorn-revision/src/repository/open.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/test_command.h"

namespace vorn_bench {

// Nothing on success, else the creation's error text.
inline std::optional<std::string> create_offline_repository(const std::filesystem::path& scratch,
                                                            const std::filesystem::path& tree) {
  namespace vr = vorn_revision;
  ::setenv("VORN_GLOBAL_PATH", (scratch / "global").c_str(), 1);
  std::filesystem::create_directories(tree);
  vr::interface::VornGlobalArgs args;
  args.offline = true;
  auto created = vr::testing::run_command_with(
      std::move(args), vr::repository::create::create_with_metadata(tree, vr::repository::create::CreateOptions{},
                                                                    std::nullopt, "bench"));
  if (!created) return created.error().to_string();
  return std::nullopt;
}

// The repository at `tree` opened for writing, or the error text.
inline boost::asio::awaitable<std::expected<vorn_revision::repository::context::SharedContext, std::string>>
open_repository(std::filesystem::path tree) {
  namespace repository = vorn_revision::repository;
  auto acquiring = repository::write_token::RepositoryWriteToken::acquire(tree);
  auto token = co_await std::move(acquiring);
  auto opening = repository::open::load_and_connect_with_token(std::move(token), tree, repository::open::Access::Write);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error().to_string());
  co_return *opened;
}

// Peak resident memory of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN), as the bench's "peak_rss_mib" counter.
inline void report_rss(benchmark::State& bench, int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  bench.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vorn_bench
