#pragma once
// Opening a project's repository: checking it, telling damage to the store's
// own files from any other failure (which is worded for the user with the
// file it concerns), setting a damaged project aside under .quarantine/ and
// creating what is missing. The work is VornEngine's (ensure_repo,
// init_repo_and_meta, quarantine, open_error, damage_shown_by in
// store_opening.cpp); this header is for the engine's own sources, which
// also ask whether a failure names what the store does not hold.
//
//   if (names_no_stored_revision(e)) ...
#include "src/core/checkpoints/vorn/exec.h"

namespace app_lib::core::checkpoints::vorn::engine {

// A library failure that found no stored revision or record at the address
// it was given (a record naming what the store does not hold).
bool names_no_stored_revision(const VornError& e);

}  // namespace app_lib::core::checkpoints::vorn::engine
