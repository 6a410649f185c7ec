#pragma once
// What an interrupted restore leaves: the full copy of a scene,
// "<scene>.restore-tmp", beside the user's file, which a kill between the copy
// and the rename keeps there. The sweep finds the scenes from each project's
// project.json and removes that one name, only when it is a regular file of
// ours; it runs under repo_op_lock, which every restore holds while its copy
// exists, so it never meets a live one.
//
//   auto swept = leftovers::sweep_restore_leftovers(commands::checkpoints_root());
#include <cstddef>
#include <filesystem>

namespace app_lib::core::checkpoints::leftovers {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::leftovers";

// The number of files removed.
std::size_t sweep_restore_leftovers(const std::filesystem::path& root);

}  // namespace app_lib::core::checkpoints::leftovers
