#pragma once
// The executable's hidden uninstall modes, "--uninstall {GUID}" and
// "--uninstall-run {GUID}". Uninstalling is the package manager's work on
// this platform, so a recognised request, well-formed or not, only ends the
// process with status 87 before anything of the application starts.
//
//   if (auto status = uninstall::exit_code_if_requested(args)) return *status;
#include <optional>
#include <string>
#include <vector>

namespace app_lib::core::updater::uninstall {

inline constexpr int kExitStatus = 87;

struct Command {
  enum class Kind { Start, Run };
  Kind kind;
  std::string argument;  // braces included, as given
};

// The request in the arguments after the program name: nothing when the first
// is not one of the two modes; a Command when well-formed; a malformed request
// is the mode without a Command.
struct Request {
  std::optional<Command> command;
};
std::optional<Request> parse(const std::vector<std::string>& args);

// Whether the braced text is "{" + a hyphenated 8-4-4-4-12 UUID + "}" (either case).
bool is_braced_uuid(std::string_view text);

// `args` includes the program name.
std::optional<int> exit_code_if_requested(const std::vector<std::string>& args);

}  // namespace app_lib::core::updater::uninstall
