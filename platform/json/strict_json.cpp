#include "platform/json/strict_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

namespace platform::json::strict_json {

namespace {

struct Frame {
  bool is_object = false;
  std::string path;
  std::string current_key;
  std::set<std::string> seen;
};

struct DuplicateKey {
  std::string key;
};

std::string join(const std::string& parent, std::string_view child) {
  return parent.empty() ? std::string(child) : parent + "." + std::string(child);
}

// `wanted(stack, full_path)` says whether the key just read must be unique in its object.
template <class Wanted>
std::expected<nlohmann::json, std::string> parse_checked(std::string_view text, bool check, Wanted wanted) {
  std::vector<Frame> stack;
  auto child_path = [&]() -> std::string {
    if (stack.empty()) return {};
    const Frame& top = stack.back();
    return join(top.path, top.is_object ? std::string_view(top.current_key) : std::string_view("*"));
  };
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.is_object = ev == E::object_start;
        f.path = child_path();
        stack.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        if (!check || stack.empty()) break;
        Frame& top = stack.back();
        top.current_key = parsed.get<std::string>();
        std::string full = join(top.path, top.current_key);
        if (wanted(stack, top.current_key, full) && !top.seen.insert(full).second) {
          throw DuplicateKey{top.current_key};
        }
        break;
      }
      case E::value: break;
    }
    return true;
  };
  try {
    if (!check) cb = nullptr;
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text,
                                                 std::initializer_list<std::string_view> unique) {
  std::vector<std::string> wanted(unique.begin(), unique.end());
  return parse_checked(text, !wanted.empty(),
                       [&](const std::vector<Frame>&, const std::string&, const std::string& full) {
                         return std::find(wanted.begin(), wanted.end(), full) != wanted.end();
                       });
}

std::expected<nlohmann::json, std::string> parse_top_level_unique(std::string_view text,
                                                                  std::span<const std::string> members) {
  return parse_checked(text, !members.empty(),
                       [&](const std::vector<Frame>& stack, const std::string& key, const std::string&) {
                         return stack.size() == 1 && stack.front().is_object &&
                                std::find(members.begin(), members.end(), key) != members.end();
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
