#pragma once
// Checking a project's store: the repository state with healing, re-checked
// where something was healed, and (deep) every checkpoint's stored scene,
// fragment by fragment; index files the store set aside as corrupt are named,
// since healing cannot bring back what they held. The work is
// VornEngine::verify (deep_verify.cpp); callers include engine.h, which
// includes this for what a check reports.
//
//   auto outcome = engine.verify(id, /*deep=*/true, /*heal=*/true);
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::checkpoints::vorn::engine {

struct VerifyOutcome {
  bool ok = true;
  bool healed = false;
  bool unrecoverable = false;
  std::optional<std::string> detail;
  // Store index files the library set aside as corrupt (named in `detail`).
  std::vector<std::string> set_aside_buckets;
  nlohmann::ordered_json to_json() const;
};

// What one pass of a verify found of the project's checkpoints, by id.
struct VerifyFindings {
  bool listed_all = false;           // the history listed (deep, or read for the comparison)
  std::set<std::string> listed;      // every checkpoint the history listed
  std::set<std::string> lost;        // cannot be restored
  std::set<std::string> held;        // restores only while the working copy holds its content
  std::set<std::string> open;        // comes back only where the user's scene, stored again first, holds it
  std::vector<std::string> damaged;  // fragment addresses whose content failed its check
  std::uint64_t repaired = 0;        // issues the pass repaired
  std::vector<std::string> done;     // what the pass wrote besides healing, told once
};

}  // namespace app_lib::core::checkpoints::vorn::engine
