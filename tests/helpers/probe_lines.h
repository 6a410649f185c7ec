#pragma once
// Reading what a script-driven probe printed: lines "<kind> <n> <rest>", where
// "answer" lines carry "ok|err <json>". Log lines of the application share the
// same output; with a marker, only text after the marker counts.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace probe {

struct Line {
  std::string kind;
  int index = 0;
  std::string rest;
};

inline std::vector<Line> lines_of(const std::string& out, std::string_view marker = {}) {
  std::vector<Line> lines;
  std::istringstream in(out);
  for (std::string text; std::getline(in, text);) {
    if (!marker.empty()) {
      const auto at = text.find(marker);
      if (at == std::string::npos) continue;
      text.erase(0, at + marker.size());
    }
    std::istringstream words(text);
    Line l;
    words >> l.kind >> l.index;
    std::getline(words, l.rest);
    if (!l.rest.empty() && l.rest.front() == ' ') l.rest.erase(0, 1);
    lines.push_back(std::move(l));
  }
  return lines;
}

// An "answer" line's rest as {"ok": bool, "body": json}.
inline nlohmann::json answer_of(const std::string& rest) {
  const auto space = rest.find(' ');
  return nlohmann::json{{"ok", rest.substr(0, space) == "ok"}, {"body", nlohmann::json::parse(rest.substr(space + 1))}};
}

}  // namespace probe
