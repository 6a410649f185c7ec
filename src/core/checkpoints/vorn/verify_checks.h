#pragma once
// Read-only checks the deep verify adds to its verdict: states the store's
// own checks read as whole but that a later snapshot or restore refuses or
// builds wrong on. Each reads only; none mends. Each gives the text the
// verdict tells, naming the file at fault, or none when all is well.
//
//   if (auto apart = current_record_off_anchor(eng, id)) told.push_back(*apart);
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::checkpoints::vorn::engine {

class VornEngine;

// The library's record of the revision the working copy stands on names
// another checkpoint than the one every restore, variation and snapshot
// leaves it on: the newest. A sync back whose record the library had not yet
// written when the process was killed leaves it so once the temporary
// sync's own record is gone; every snapshot after a restore is then refused
// and the next checkpoint would be committed onto the older one. Read while
// no temporary sync is recorded (the mend before the check puts a recorded
// one back), and only where the branch head's own record reads.
std::optional<std::string> current_record_off_anchor(const VornEngine& eng, std::string_view id);

}  // namespace app_lib::core::checkpoints::vorn::engine
