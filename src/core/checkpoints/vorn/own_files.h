#pragma once
// The files inside a project's folder and the store's scratch folder that
// are this program's own, made again when what is at their name cannot be
// used: the working copy of the scene in the store's folder, which the
// store writes again from the revision it is on, the store's lock file (a FIFO there would hold every open, a mode
// that shuts the user out refuses every command) and the scratch folder (a
// link, a FIFO, an unreadable folder or one another account owns, as a run
// under sudo leaves it). Links above a project's folder stay the user's.
//
//   mend_store_lock(engine.vorn_dir(id));     // before the store is opened
//   if (auto made = made_scratch_dir(root); !made) ...
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/checkpoints/vorn/deep_verify.h"
#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

// Sets aside <dot>/lock as lock.damaged when it is not a regular file this
// account can open (the store makes it again as it opens); what was done.
std::optional<std::string> mend_store_lock(const std::filesystem::path& dot);

// Why what is at `folder` is no scratch folder of this account's, or none
// when it is one (or is missing).
std::optional<std::string> unusable_scratch_dir(const std::filesystem::path& folder);

// <root>/.tmp as a folder of this account's, mode 0700: whatever else is at
// the name is removed (a link, only the link) or, for a folder, set aside as
// .tmp.damaged. What was done, or why it could not be.
std::expected<std::optional<std::string>, std::string> made_scratch_dir(const std::filesystem::path& folder);

// Why the working copy at `scene` is no file the store can use, or none when
// it is one (or is missing, which the store reads as a change).
std::optional<std::string> unusable_working_scene(const std::filesystem::path& scene);

// The working copy, when it is not a file the store can use (a folder, a
// link, a FIFO, a mode that shuts the user out), set aside as
// scene.blend.damaged in the project's folder, outside the working tree, and
// written again from the revision the working copy is on; what was done.
std::optional<std::string> mend_working_scene(const VornEngine& engine, std::string_view id);

// The verify's word on the working copy and the scratch folder: each that
// the next command cannot use is named and the verdict is not ok.
void tell_own_files(const VornEngine& engine, std::string_view id, VerifyOutcome& out);

}  // namespace app_lib::core::checkpoints::vorn::engine
