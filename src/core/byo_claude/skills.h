#pragma once
// The Blender skill pack: Markdown guides for categories of Blender work that
// the user's Claude Code agent loads on demand. Compiled in as one JSON text,
// parsed and checked once per process; a pack that fails a check is never used.
//
//   const auto* pack = skills::skills();          // null: the pack is unusable
//   for (const auto& s : *pack) write(s.slug, s.content);
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::core::byo_claude::skills {

struct Skill {
  std::string slug;
  std::string content;
};

// The checked compiled-in pack, or null when it is unusable.
const std::vector<Skill>* skills();

// Parses and checks a pack text; none when any entry fails.
std::optional<std::vector<Skill>> parse_pack(std::string_view text);
bool check_skill(const Skill& skill);

// The strings of value[key] when it is an array of strings only.
std::optional<std::vector<std::string>> names(const nlohmann::json& value, std::string_view key);

}  // namespace app_lib::core::byo_claude::skills
