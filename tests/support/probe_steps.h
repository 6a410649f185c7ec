#pragma once
// The steps of a probe script that drive the application as its page and the
// user's Blender do: a command invoked, a Blender request posted from the
// page's origin, a checkpoint taken, and an answer's value kept for a later
// step ("$name"); and the project id the application gives a scene's path.
//
//   json steps = json::array({saving(snapshot("first"), "first", "/checkpoint/id"), edit("walls = 2"),
//                             invocation("checkpoints_restore", {{"projectId", project_id_of(scene)},
//                                                                {"checkpointId", "$first"}})});
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/file_text.h"

namespace test_support::probe_steps {

// The origin the application's own page sends from.
inline constexpr std::string_view kPageOrigin = "app://localhost";

inline nlohmann::json invocation(std::string name, nlohmann::json args = nlohmann::json::object()) {
  return {{"invoke", std::move(name)}, {"args", std::move(args)}};
}

// Python run in the scene, as the page asks Blender to.
inline nlohmann::json edit(std::string code) {
  return {{"http",
           {{"path", "/v1/blender"},
            {"body", {{"type", "execute_code"}, {"params", {{"code", std::move(code)}}}}},
            {"method", "POST"},
            {"origin", std::string(kPageOrigin)}}}};
}

inline nlohmann::json snapshot(std::string prompt) {
  return invocation("checkpoints_snapshot", {{"prompt", std::move(prompt)}, {"executedCode", nlohmann::json::array()}});
}

// The step, whose answer's value at `pointer` later steps name as "$name".
inline nlohmann::json saving(nlohmann::json step, std::string name, std::string pointer) {
  step["save_as"] = std::move(name);
  step["pointer"] = std::move(pointer);
  return step;
}

// The first 16 bytes of the SHA-256 of the scene's path, in hex.
inline std::string project_id_of(std::string_view scene_path) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(scene_path.data()), scene_path.size());
  std::string out;
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

inline std::string read_all(const std::filesystem::path& p) { return test_support::file_text(p); }

}  // namespace test_support::probe_steps
