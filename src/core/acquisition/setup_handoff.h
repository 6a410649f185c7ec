#pragma once
// The set-up identifier that an installer may hand to the first launch of the
// application. The cell is set at most once per process; nothing in this
// application sets it yet, so readers see it empty.
//
//   if (auto id = setup_handoff::launch_setup_id()) use(*id);
#include <optional>
#include <string>

namespace app_lib::core::acquisition::setup_handoff {

// The value, when the cell has been set.
std::optional<std::string> launch_setup_id();
// Sets the cell; false (and no change) when it already holds a value.
bool set_launch_setup_id(std::string id);

}  // namespace app_lib::core::acquisition::setup_handoff
