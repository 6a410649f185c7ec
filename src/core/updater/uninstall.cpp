/*
 * Recognises two hidden command-line modes and turns either into a fixed exit status.
 * exit_code_if_requested relies on parse, which picks the mode from the first argument and then
 * checks the braced id.
 */
#include "src/core/updater/uninstall.h"

#include "src/core/utf8.h"

namespace app_lib::core::updater::uninstall {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_braced_uuid(std::string_view text) {
  // 38 is the 36-character id plus two braces. Testing the size first keeps front() and back() off
  // an empty text.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  const std::string_view id = text.substr(1, 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Groups of 8-4-4-4-12 digits put the dashes at 8, 13, 18 and 23.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

std::optional<Request> parse(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string first = utf8::lossy(args[1]);
  Command::Kind kind;
  if (first == "--uninstall") {
    kind = Command::Kind::Start;
  } else if (first == "--uninstall-run") {
    kind = Command::Kind::Run;
  } else {
    return std::nullopt;
  }
  if (args.size() != 3) return Request{};
  std::string argument = utf8::lossy(args[2]);
  if (!is_braced_uuid(argument)) return Request{};
  return Request{Command{kind, std::move(argument)}};
}

std::optional<int> exit_code_if_requested(const std::vector<std::string>& args) {
  if (!parse(args)) return std::nullopt;
  return kExitStatus;
}

}  // namespace app_lib::core::updater::uninstall
