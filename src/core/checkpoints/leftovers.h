#pragma once
// What an interrupted restore or variation leaves: the full copy of a scene,
// "<scene>.restore-tmp" or "<scene>.variation-reset-tmp" (or the shortened
// name scratch_beside gives a long scene name), or the unique name the copy
// takes when something it leaves alone holds that one (the name, "-" and 16
// hex digits), and the copy being taken apart from the store's working
// scene ("<copy>.apart", or with "-" and 16 hex digits, also beside a
// uniquely named copy), beside the user's file, which a kill between the
// copy and the install keeps there (a copy in a folder that moved away is out
// of reach and not searched for); the install's own names for the copy and
// for the earlier scene are uniquely named copies too. Beside a scene whose
// name holds nothing, nothing is removed: a stopped install may have kept
// the scene there. And
// what a killed state write leaves in the store: "project.json.tmp" in a
// project's folder, "settings.json.tmp" at the root.
//
// The sweep finds the scenes from each project's project.json, and trusts
// one only when the scene's path gives the project's id, so a project.json
// written by someone else cannot point it at another file. It removes those
// names only when each is a regular file of ours, one log line per file; it
// runs under repo_op_lock, which every restore and variation holds while its
// copy exists, so it never meets a live one.
//
//   auto swept = leftovers::sweep_restore_leftovers(commands::checkpoints_root());
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace app_lib::core::checkpoints::leftovers {

inline constexpr std::string_view kLogTarget = "app_lib::core::checkpoints::leftovers";

// The number of files removed.
std::size_t sweep_restore_leftovers(const std::filesystem::path& root);

// At start-up, before anything else reads the store: the store's scratch
// folder is swept (prepare_tmp_dir's sweep, which takes every scratch file
// whose maker is gone), and in each project a healing a kill stopped is put
// back and a prune a kill stopped (pruning.json) is finished. Under
// repo_op_lock; failures are logged and the start goes on.
void finish_interrupted_work(const std::filesystem::path& root);

}  // namespace app_lib::core::checkpoints::leftovers
