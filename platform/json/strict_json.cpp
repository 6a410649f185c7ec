#include "platform/json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/json/json_reader.h"

namespace platform::json::strict_json {

namespace {

// One open container. Only the member being read is kept, not the path to
// it: a path per frame would grow with the square of the depth.
struct Frame {
  bool is_object = false;
  std::string current_key;
  std::set<std::string> seen;
};

struct DuplicateKey {
  std::string key;
};

// Whether `path` is the chain of names from the top value to `key`, a member
// of the innermost frame: the frames' current keys ("*" for an array) and the
// key, joined with "." and with leading empty names dropped, compared without
// building the chain. A "*" of the path stands for any one name, so a map's
// entries (keyed by ids, platforms) are checked like an array's elements.
bool path_is(const std::vector<Frame>& stack, std::string_view key, std::string_view path) {
  std::size_t pos = 0;
  bool empty_so_far = true;
  auto step = [&](std::string_view name) {
    if (empty_so_far && name.empty()) return true;
    if (!empty_so_far) {
      if (pos >= path.size() || path[pos] != '.') return false;
      ++pos;
    }
    empty_so_far = false;
    if (path.substr(pos, 1) == "*" && (pos + 1 == path.size() || path[pos + 1] == '.')) {
      ++pos;
      return true;
    }
    if (path.substr(pos, name.size()) != name) return false;
    pos += name.size();
    return true;
  };
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
    if (!step(stack[i].is_object ? std::string_view(stack[i].current_key) : std::string_view("*"))) return false;
  }
  return step(key) && pos == path.size();
}

// `wanted(stack, key)` says whether the key just read in the innermost frame
// must be unique in its object.
template <class Wanted>
std::expected<nlohmann::json, std::string> parse_checked(std::string_view text, bool check, Bounds bounds,
                                                         Wanted wanted) {
  if (!check) {
    auto value = ::platform::json::parse(text, bounds);
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
  }
  std::vector<Frame> stack;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start: stack.push_back(Frame{.is_object = ev == E::object_start}); break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        if (stack.empty()) break;
        Frame& top = stack.back();
        top.current_key = parsed.get<std::string>();
        if (wanted(stack, top.current_key) && !top.seen.insert(top.current_key).second) {
          throw DuplicateKey{top.current_key};
        }
        break;
      }
      case E::value: break;
    }
    return true;
  };
  try {
    auto value = ::platform::json::parse(text, cb, bounds);
    if (!value) return std::unexpected(std::move(value.error().message));
    return std::move(*value);
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text, std::initializer_list<std::string_view> unique,
                                                 Bounds bounds) {
  return parse_checked(text, unique.size() != 0, bounds, [&](const std::vector<Frame>& stack, const std::string& key) {
    return std::any_of(unique.begin(), unique.end(), [&](std::string_view path) { return path_is(stack, key, path); });
  });
}

std::expected<nlohmann::json, std::string> parse_top_level_unique(std::string_view text,
                                                                  std::span<const std::string> members) {
  return parse_checked(text, !members.empty(), Bounds{}, [&](const std::vector<Frame>& stack, const std::string& key) {
    return stack.size() == 1 && stack.front().is_object &&
           std::find(members.begin(), members.end(), key) != members.end();
  });
}

std::expected<nlohmann::json, std::string> parse_top_level_all_unique(std::string_view text, Bounds bounds) {
  return parse_checked(text, true, bounds, [](const std::vector<Frame>& stack, const std::string&) {
    return stack.size() == 1 && stack.front().is_object;
  });
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace platform::json::strict_json
