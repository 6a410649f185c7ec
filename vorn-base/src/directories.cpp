/*
 * Builds the library's per-user folder paths by appending one dotted identifier to each XDG base
 * folder. project_directory asks home_known first and gives up with nullopt if no home can be
 * found, so the base folders are queried only after that check. The result is paths only; no
 * folder is created here.
 */
#include "vorn-base/src/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/facts/facts.h"

namespace vorn_base::directories {

namespace {

bool home_known() {
  if (const char* h = std::getenv("HOME"); h && *h) return true;
  // getpwuid_r, so a lookup on another thread cannot overwrite our entry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A zero return does not prove that an entry exists: for an unknown uid getpwuid_r returns 0 and
  // leaves found null.
  return ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir;
}

std::string dashed(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

}  // namespace

std::string project_identifier(std::string_view qualifier, std::string_view organization,
                               std::string_view application) {
  std::string out;
  for (const std::string& part : {std::string(qualifier), dashed(organization), dashed(application)}) {
    if (part.empty()) continue;
    // The dot needs something before it, so "", "org", "" gives "org" with no stray dots.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

std::optional<ProjectDirs> project_directory() {
  if (!home_known()) return std::nullopt;
  const std::string id = project_identifier("com", "tolvrunde", "vorn");
  ProjectDirs dirs;
  dirs.project_path = id;
  dirs.cache_dir = platform::facts::cache_home() / id;
  dirs.config_dir = platform::facts::config_home() / id;
  dirs.config_local_dir = dirs.config_dir;
  dirs.data_dir = platform::facts::data_home() / id;
  dirs.data_local_dir = dirs.data_dir;
  dirs.preference_dir = dirs.config_dir;
  return dirs;
}

}  // namespace vorn_base::directories
