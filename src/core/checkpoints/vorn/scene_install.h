#pragma once
// Putting a checkpoint's copy in place of the user's scene, and the verdict
// on what the scene's name then holds. The restore and the variation reset
// both end here.
//
//   const SceneSlot slot(blend);  // before anything is copied out
//   const ScratchCopy temp(blend, paths::kRestoreSuffix);
//   ...copy the checkpoint's scene to temp.path()...
//   auto installed = install_copy(eng, id, cid, slot, temp, mode, copied->digest);
//   if (!installed) return fail(installed.error().step, installed.error().error);
//
// The scene's folder is opened once, when the slot is made: the copy is put
// in place, checked and synced through that descriptor, so a folder moved
// or swapped meanwhile is refused instead of installed into by its path.
// The copy first moves to a name made for the install alone, so that a
// file another program renames over the copy's usual name is never what
// goes in place; it is then swapped with the scene in one exchange (where the
// file system cannot exchange two files, the earlier scene is kept under a
// name of the install's own and the copy renamed over it), then read through
// its descriptor between two equal stamps that must show every later
// change, and the answer is ok only when the scene's name, not followed,
// still holds that file with that stamp. Where the copy's hash as it was
// made is the recorded one, the installed file is hashed again from that
// digest's chain, on several processors. Whatever another program did to
// the copy before or during the check is undone by swapping back; a file
// another program put at the scene's name is never replaced. Whenever the
// install answers an error, the scene's name holds what it held, or another
// program's file with the earlier scene under one of the install's own
// names, which the start-up sweep knows; only files the install made are
// removed, from the folder the slot opened.
//
// Callers hold repo_op_lock.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

class ScratchCopy;

inline constexpr std::string_view kSceneChanged =
    "another program changed the scene during the restore; the file it put there was left in place";
// What another program put at the copy's name says nothing of the
// checkpoint: the answer names the file, never the checkpoint's content.
inline constexpr std::string_view kCopyReplaced = "another program put a file at the name of the checkpoint's copy";
inline constexpr std::string_view kCopyRemoved = "another program removed the checkpoint's copy";
inline constexpr std::string_view kSceneFolderMoved =
    "the scene's folder was moved or replaced during the restore; nothing was put in place";

// The scene's folder, opened, and what the scene's name held when this was
// made: the only file the install replaces.
class SceneSlot {
 public:
  explicit SceneSlot(const std::filesystem::path& scene);
  ~SceneSlot();
  SceneSlot(const SceneSlot&) = delete;
  SceneSlot& operator=(const SceneSlot&) = delete;

  const std::filesystem::path& scene() const { return scene_; }
  // -1 when the folder could not be opened (`error` says why).
  int folder() const { return folder_; }
  std::error_code error() const { return error_; }
  // What the scene's name held (a link taken as it is); none when nothing.
  const std::optional<struct ::stat>& held() const { return held_; }

 private:
  std::filesystem::path scene_;
  int folder_ = -1;
  std::error_code error_;
  std::optional<struct ::stat> held_;
};

// Why a copy was not installed, with the step it failed at: `verify` (its
// bytes or what stands at its name), `flush` (its fsync or its mode) or
// `install` (the exchange, or another program's change at the scene's name
// or to its folder).
struct InstallError {
  enum class Step { verify, flush, install };
  Step step = Step::verify;
  VornError error;
};

// Flushes the copy at `copy`'s path (a name in the slot's folder), gives it `mode`
// (when set) on its descriptor, swaps it with the scene and answers whether
// the scene's name then holds it, unchanged, with the bytes recorded for the
// checkpoint `cid` (a checkpoint without a recorded hash is taken as it is).
// `as_made`, when set, is the digest of the copy taken as it was made, with
// its chain. On a failure after the exchange the scene's
// earlier file is put back while the name still holds the copy.
[[nodiscard]] std::expected<void, InstallError> install_copy(const VornEngine& eng, std::string_view id,
                                                             std::string_view cid, const SceneSlot& slot,
                                                             const ScratchCopy& copy, std::optional<mode_t> mode,
                                                             const std::optional<FileDigest>& as_made);

}  // namespace app_lib::core::checkpoints::vorn::engine
