// The refusal of work that a provider holding whole revisions cannot do.
//
//   InvalidArguments{hold::refused("sync layers")}
//   // "Unable to sync layers on a provider that holds whole revisions"
#pragma once

#include <string>
#include <string_view>

namespace vorn_revision::fs::hold {

inline std::string refused(std::string_view action) {
  return "Unable to " + std::string(action) + " on a provider that holds whole revisions";
}

}  // namespace vorn_revision::fs::hold
