/*
 * Builds a child's environment in two steps: a filtered list of entries, then the pointer array
 * that spawn calls take.
 */
#include "platform/facts/child_environment.h"

#include <algorithm>
#include <utility>

#include "platform/facts/facts.h"

namespace platform::facts {

bool is_program_secret(std::string_view name) {
  return std::find(std::begin(kProgramSecrets), std::end(kProgramSecrets), name) != std::end(kProgramSecrets);
}

std::vector<std::string> inherited_environment(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> out;
  for (const std::string& whole : environment_entries()) {
    std::string_view entry(whole);
    // Only the first "=" splits, so "A=b=c" has the name "A".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (is_program_secret(name) || std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    out.emplace_back(entry);
  }
  return out;
}

EnvBlock::EnvBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
  pointers_.reserve(entries_.size() + 1);
  // These point into entries_, which must not change afterwards; hence the strings are moved in
  // first.
  for (auto& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

}  // namespace platform::facts
