#pragma once
// Checking a project's store: the repository state with healing, re-checked
// where something was healed, and (deep) every checkpoint's stored scene,
// fragment by fragment; index files the store set aside as corrupt are named,
// since healing cannot bring back what they held. The work is
// VornEngine::verify (deep_verify.cpp); callers include engine.h, which
// includes this for what a check reports.
//
//   auto outcome = engine.verify(id, /*deep=*/true);
#include <optional>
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

}  // namespace app_lib::core::checkpoints::vorn::engine
