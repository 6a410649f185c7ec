#pragma once
// Linking the ChatGPT sign-in that the user's own coding-agent CLI holds
// (its home's auth.json) into a bring-your-own account folder, as a symbolic
// link only: the credential's content is never read, copied or rewritten.
//
//   auto env = byo_chatgpt::LinkEnv::from_process();
//   auto state = byo_chatgpt::computer_login(data, segment, byo_chatgpt::Operation::link, env);
//   // "absent", "available", {"probeRefused": ...}, "pending", "linked", "unlinked",
//   // or the error "computer_login_home_unavailable" / "computer_login_failed"
//
// The only shared state is the probe cache (one entry per linked home, never
// removed; its mutex is held for the whole probe) and the once-only flag of
// the resolve warning.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app_lib::core::byo_chatgpt {

enum class Operation { detect, status, link, confirm, unlink };

std::optional<Operation> parse_operation(std::string_view text);

using SymlinkCall = int (*)(const char* target, const char* link_path);

struct LinkEnv {
  std::optional<std::string> rarur_home;      // RARUR_HOME; empty counts as unset
  std::optional<std::filesystem::path> home;  // the user's home folder
  SymlinkCall symlink = nullptr;              // null: the system's symlink()

  static LinkEnv from_process();
};

// The reason a refused link probe gives: "unsupported_volume" for the
// errors a volume without symbolic links reports, otherwise "other".
std::string_view probe_refusal_reason(int err);

std::expected<nlohmann::json, std::string> computer_login(const std::filesystem::path& data_folder,
                                                          std::string_view segment, Operation op, const LinkEnv& env);

}  // namespace app_lib::core::byo_chatgpt
