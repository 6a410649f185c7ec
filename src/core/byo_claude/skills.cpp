/*
 * Turns the compiled-in JSON text into a list of skills, or into nothing at all. skills() fetches
 * the bytes once and hands them to parse_pack, which runs check_skill on every entry. One bad
 * entry discards the whole pack, so a caller never sees a partly checked list. names() stands
 * apart and reads a list of strings out of a JSON object, as the startup check of a turn needs it.
 */
#include "src/core/byo_claude/skills.h"

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"
#include "src/lib/asset_table.h"

namespace app_lib::asset_table {
const TableDescriptor& skill_pack_table();
}  // namespace app_lib::asset_table

namespace app_lib::core::byo_claude::skills {

using nlohmann::json;

namespace {

constexpr std::size_t kSlugLimit = 64;
constexpr std::size_t kContentLimit = 262'144;
constexpr std::string_view kSlugPrefix = "blender-";

// The slug becomes a folder name in the turn's plugin, so its alphabet has no dot or slash. The
// prefix takes 8 of the 64 characters: blender-uv-2 passes, while blender- alone or blender-UV
// does not.
bool slug_ok(std::string_view slug) {
  if (slug.size() > kSlugLimit || !slug.starts_with(kSlugPrefix)) return false;
  std::string_view rest = slug.substr(kSlugPrefix.size());
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool front_matter_ok(std::string_view front, std::string_view slug) {
  std::size_t pos = 0;
  while (pos <= front.size()) {
    auto end = front.find('\n', pos);
    std::string_view line = front.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // After a last line without a newline, pos goes one past the size, which ends the loop. An
    // empty text is still read once, as one blank line.
    pos = end == std::string_view::npos ? front.size() + 1 : end + 1;
    // An indented line continues the value above it.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty()) continue;
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view key = utf8::trim(trimmed.substr(0, colon));
    if (key == "name") {
      if (utf8::trim(trimmed.substr(colon + 1)) != slug) return false;
    } else if (key != "description") {
      return false;
    }
  }
  return true;
}

}  // namespace

bool check_skill(const Skill& skill) {
  if (!slug_ok(skill.slug)) return false;
  const std::string_view content = skill.content;
  if (content.size() > kContentLimit) return false;
  // Claude Code can run a command written in backticks after an exclamation mark, so that pair is
  // refused anywhere in the guide.
  if (content.find("!`") != std::string_view::npos) return false;
  if (!content.starts_with("---\n")) return false;
  // Steps over the opening marker. With name: blender-uv as the only front matter line, the
  // closing marker is found at 16 and exactly those 16 characters are checked.
  std::string_view rest = content.substr(4);
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return false;
  return front_matter_ok(rest.substr(0, close), skill.slug);
}

std::optional<std::vector<Skill>> parse_pack(std::string_view text) {
  // A member given twice makes the pack unusable, not the last one winning.
  auto parsed = strict_json::parse(text, {"*.slug", "*.content"});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const json& pack = *parsed;
  std::vector<Skill> out;
  for (const json& entry : pack) {
    if (!entry.is_object()) return std::nullopt;
    auto slug = entry.find("slug");
    auto content = entry.find("content");
    if (slug == entry.end() || content == entry.end() || !slug->is_string() || !content->is_string()) {
      return std::nullopt;
    }
    Skill skill{slug->get<std::string>(), content->get<std::string>()};
    if (!check_skill(skill)) return std::nullopt;
    out.push_back(std::move(skill));
  }
  return out;
}

const std::vector<Skill>* skills() {
  // The outcome is kept for the whole process, a failure included, so an unusable pack is not
  // parsed again.
  static auto& pack = *platform::lifetime::keep_until_exit<const std::optional<std::vector<Skill>>>([] {
    asset_table::EmbeddedAssets files(asset_table::skill_pack_table());
    auto bytes = files.get("/skills.json");
    if (!bytes) return std::optional<std::vector<Skill>>();
    return parse_pack(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }());
  return pack ? &*pack : nullptr;
}

// An empty array gives an empty list, not none, so a caller can tell "nothing listed" from "no
// usable list".
std::optional<std::vector<std::string>> names(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace app_lib::core::byo_claude::skills
