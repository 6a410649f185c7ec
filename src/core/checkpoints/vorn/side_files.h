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

// The checkpoints whose content hash content-hashes.json records is not the
// SHA-256 of their scene as the store holds it: `whole` is each content
// address whose fragments checked clean, with the checkpoints that store it,
// and each one any of them has a hash recorded for is read out of the store
// once. The disagreement told, naming the file, each checkpoint and both
// hashes (the record is left as it is), with those checkpoints in
// `disagreeing`; none when every recorded hash is the store's.
std::optional<std::string> recorded_hashes_disagreeing(const VornEngine& engine, std::string_view id,
                                                       const std::map<std::string, std::vector<std::string>>& whole,
                                                       std::set<std::string>& disagreeing);

// Before an operation on the store: a working copy's instance file that is
// gone, which the store writes again from its registration of the working
// copy, is logged and kept for the next verify.
void note_missing_instance(const std::filesystem::path& dot_dir);

// A check that failed where a file of the store's own layout cannot be read
// as a file: the verdict instead, ok: false, naming each such file, with
// what the check failed on; the failure unchanged otherwise.
std::expected<VerifyOutcome, EngineError> verdict_over_unusable_files(const VornEngine& engine, std::string_view id,
                                                                      EngineError failed);

// Adds to a verify's answer what was set aside in this process since the
// project's last verify, and a project record that is missing or does not
// read, which every restore needs.
void tell_side_files(const VornEngine& engine, std::string_view id, VerifyOutcome& out);

}  // namespace app_lib::core::checkpoints::vorn::engine
