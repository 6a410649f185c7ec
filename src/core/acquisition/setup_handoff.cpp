/*
 * Holds one optional string for the whole process behind a mutex: the first set wins, later ones
 * are refused, and readers get a copy made under the same lock.
 */
#include "src/core/acquisition/setup_handoff.h"

#include "platform/lifetime/keep_until_exit.h"

#include <mutex>

namespace app_lib::core::acquisition::setup_handoff {

namespace {

struct Cell {
  std::mutex mu;
  std::optional<std::string> value;  // set at most once, under mu
};

Cell& launch_setup_id_cell() {
  static auto& cell = *platform::lifetime::keep_until_exit<Cell>();
  return cell;
}

}  // namespace

std::optional<std::string> launch_setup_id() {
  Cell& cell = launch_setup_id_cell();
  std::lock_guard lock(cell.mu);
  return cell.value;
}

bool set_launch_setup_id(std::string id) {
  Cell& cell = launch_setup_id_cell();
  std::lock_guard lock(cell.mu);
  // Tests for presence, not content, so an empty id fills the cell too.
  if (cell.value) return false;
  cell.value = std::move(id);
  return true;
}

}  // namespace app_lib::core::acquisition::setup_handoff
