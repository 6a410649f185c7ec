// The Vorn benchmarks' working tree: an offline repository created in a
// scratch folder, with the global folder kept inside it too.
//
//   auto refused = vorn_bench::create_offline_repository(scratch.path(), tree);
//   if (refused) error = *refused;
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vorn-revision/src/repository/create.h"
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

}  // namespace vorn_bench
