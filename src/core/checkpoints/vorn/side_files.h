#pragma once
// The project's own side files (its labels, content hashes and variations'
// record) found damaged: each is set aside under a name of its own, told in
// the log, and told again by the project's next deep verify; what the
// checkpoints' own commits record is written again in its place.
//
//   if (auto told = set_aside_side_file(path, why, "it reads as no labels")) return {};
//   tell_side_files(engine, id, outcome);  // at the end of the verify
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/temp_sync.h"

namespace app_lib::core::checkpoints::vorn::engine {

// Moves `file`, which does not read (`why`), aside as "<name>.damaged", or
// "<name>.damaged.1", ... beside a copy set aside earlier, logs that with
// what the project does without it (`then`), and keeps the text for the
// project's next verify. The text; none when the file could not be moved.
std::optional<std::string> set_aside_side_file(const std::filesystem::path& file, std::string_view why,
                                               std::string_view then);

// Keeps `told` for the project's next verify (its folder `project_dir`).
void keep_told(const std::filesystem::path& project_dir, std::string told);

// The variations' record of a project whose file did not read (`why`): set
// aside, and written again from what each try's own commit records of its
// set and base. A try whose commit records nothing of that (an older
// store's) is a turn, as it is when the file is missing.
std::expected<Variations, VornError> rebuild_variations(const VornEngine& engine, std::string_view id,
                                                        std::string_view why);

// The tries a damaged variations' record still names in what is left of it:
// each 64-hex key of its "checkpoints" object before "sets", with the set
// and base its record still gives (none when what is left does not say).
// One pass over the bytes, whatever they hold.
std::map<std::string, VariationRecord> tries_named_in(std::string_view damaged);

// The checkpoints of the listing whose obliterated.json is missing though a
// prune removed them (their content hash gone with their scene): what the
// store no longer holds whole of those, never a guess from the retention.
// The record is written again, logged and kept for the next verify; empty
// when the record is there or nothing is gone.
std::set<std::string> hidden_without_record(const VornEngine& engine, std::string_view id,
                                            const std::vector<Checkpoint>& listed);

// The content hash content-hashes.json records for checkpoint `cid`, where
// it is not `stored`, the SHA-256 of the scene the store gives back for it,
// written again as `stored`, the record as it was kept beside it under a name
// of its own; only when every fragment of the checkpoint's content checks
// whole (checked here unless `fragments_checked`), else the record stays the
// one check a restore has and nothing is written. The text, logged and kept
// for the next verify; none when nothing was written.
std::optional<std::string> mend_content_hash(const VornEngine& engine, std::string_view id, std::string_view cid,
                                             std::string_view stored, bool fragments_checked);

// A project record that reads and names this project by its id, but a scene
// whose path is another project's (the path damaged in place): written again
// with `open_scene`, the scene open in Blender, when that path is this
// project's (its hash is the project id), the record as it was kept beside it
// under a name of its own. The caller holds the store's lock. The text,
// logged and kept for the next verify; none when nothing was written.
std::optional<std::string> mend_project_scene(const VornEngine& engine, std::string_view id,
                                              std::string_view open_scene);

// After a restore's copy was refused (`refused`) for a content hash that is
// not the copy's (`copy`, its SHA-256): whether the scene the store writes
// out again apart from the copy has that hash too and mend_content_hash
// wrote the record again from it, so that the copy is the checkpoint's
// after all. A copy another program changed is not the store's: refused.
bool content_hash_mended(const VornEngine& engine, std::string_view id, std::string_view cid, const CopyHash& copy,
                         const VornError& refused);

// The checkpoints whose content hash content-hashes.json records is not the
// SHA-256 of their scene as the store holds it: `whole` is each content
// address whose fragments checked clean, with the checkpoints that store it,
// and each one any of them has a hash recorded for is read out of the store
// once. A recorded hash that disagrees is mended (mend_content_hash); one
// that cannot be is told, naming the file, each checkpoint and both hashes
// (the record is left as it is), with those checkpoints in `disagreeing`;
// none when every recorded hash is the store's or was mended.
std::optional<std::string> recorded_hashes_disagreeing(const VornEngine& engine, std::string_view id,
                                                       const std::map<std::string, std::vector<std::string>>& whole,
                                                       std::set<std::string>& disagreeing);

// Before an operation on the store: a working copy's instance file that is
// gone, which the store writes again from its registration of the working
// copy, is logged and kept for the next verify.
void note_missing_instance(const std::filesystem::path& dot_dir);

// A check that failed where a file of the store's own layout cannot be read
// as a file, or where the working copy is no file the store can read: the
// verdict instead, ok: false, naming each such file, with what the check
// failed on; the failure unchanged otherwise.
std::expected<VerifyOutcome, EngineError> verdict_over_unusable_files(const VornEngine& engine, std::string_view id,
                                                                      EngineError failed);

// A labels.json whose keys name a checkpoint the store never held (a key
// damaged in place) while the store's whole history reads: set aside, and
// written again with the labels of the store's checkpoints; the text (told
// to the next verify, as set_aside_side_file tells), none when every key is
// a checkpoint's or the history cannot say. Defined in verify_side_records.cpp.
std::optional<std::string> mend_stray_labels(const VornEngine& engine, std::string_view id);

// Adds to a verify's answer what was set aside in this process since the
// project's last verify, and a project record that is missing or does not
// read, which every restore needs.
void tell_side_files(const VornEngine& engine, std::string_view id, VerifyOutcome& out);

}  // namespace app_lib::core::checkpoints::vorn::engine
