#pragma once
// Writing a scene into a project's repository and committing it: placing the
// scene as the working scene (moved or copied, linked under a second name),
// staging and committing it with its hash taken meanwhile, settling a commit
// whose write-back failed, and writing a stored scene out. The work is
// VornEngine's (commit_scene, commit_scene_hashed, link_scene, write_scene_at
// in scene_commit.cpp); this header is for the engine's own sources, which
// replace files as the commit does and wait for the library's write-back
// before writing.
//
//   wait_for_write_back();
//   if (!move_over(copy, scene)) ...
#include <filesystem>

namespace app_lib::core::checkpoints::vorn::engine {

// Moves `from` to `to`, replacing the file there at once, by swapping the two
// and removing the replaced file under `from`'s old name (why: scene_commit.cpp).
// `to` shows one whole file throughout. False, with `from` in place, when
// neither the swap nor a rename works.
[[nodiscard]] bool move_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Waits for the library's background write-back of earlier commands; a
// writing command calls it first (why: scene_commit.cpp). A failed write-back is
// logged, as nothing else would report it.
void wait_for_write_back();

}  // namespace app_lib::core::checkpoints::vorn::engine
