/*
 * Keeps an error's trace as a bounded list of locations, oldest first, and renders traces and
 * error objects as text. The display and debug methods append to the caller's string; the
 * string-returning forms call them on an empty one.
 */
#include "vorn-error-set/src/traced.h"

namespace vorn_error_set::traced {

void Trace::push(Location loc) {
  if (locations.size() >= kMaxLocations) {
    // At the limit the oldest entry makes room for the new one, and overflow makes display
    // announce the loss.
    locations.erase(locations.begin());
    overflow = true;
  }
  // Allocates once for the first few pushes instead of growing step by step.
  if (locations.capacity() == 0) locations.reserve(kInitialRoom);
  locations.push_back(std::move(loc));
}

void Trace::display(std::string& out) const {
  if (overflow) out += "  ... (earlier entries truncated)\n";
  for (const auto& loc : locations) {
    out += "  at ";
    loc.display(out);
    out += '\n';
  }
}

std::string Trace::to_string() const {
  std::string out;
  display(out);
  return out;
}

void Trace::debug(std::string& out) const {
  out += "Trace { locations: [";
  bool first = true;
  for (const auto& loc : locations) {
    if (!first) out += ", ";
    first = false;
    loc.debug(out);
  }
  out += "], overflow: ";
  out += overflow ? "true" : "false";
  out += " }";
}

std::string ErrorObject::to_string() const {
  std::string out;
  display(out);
  return out;
}

std::string ErrorObject::debug_string() const {
  std::string out;
  debug(out);
  return out;
}

}  // namespace vorn_error_set::traced
