// The environment every child of this program starts with: ours, less the
// program's own secrets, which no child has a use for. Every spawn goes
// through it; a child that needs less (an agent, a tool) builds its own from
// an allow list instead.
//
//   ChildSpec spec{.program = blender, .args = {"--version"}, .env = platform::facts::inherited_environment()};
//   platform::facts::EnvBlock env(platform::facts::inherited_environment());
//   ::posix_spawnp(&pid, argv[0], &actions, &attr, argv, env.envp());
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform::facts {

// Every secret the program reads from its environment. The "Secrets" table of
// docs/configuration.md lists the same names, and its check fails when a
// secret-looking variable the code reads is on neither that table nor the
// table of public keys.
inline constexpr std::string_view kProgramSecrets[] = {
    "QUORREL_UPDATER_SIGNING_KEY",
    "QUORREL_OTLP_INGEST_TOKEN",
    "QUORREL_SENTRY_DSN",
    "QUORREL_SUPABASE_ANON_KEY",
};

bool is_program_secret(std::string_view name);

// Our environment as "NAME=value" entries, in its order, without the program's
// secrets (and without an entry that has no "="). `drop` names more variables
// to leave out, for a caller that sets them itself.
std::vector<std::string> inherited_environment(std::initializer_list<std::string_view> drop = {});

// A "NAME=value" list as the NUL-ended array posix_spawn and execve take; it
// owns its strings.
class EnvBlock {
 public:
  explicit EnvBlock(std::vector<std::string> entries);
  EnvBlock(const EnvBlock&) = delete;
  EnvBlock& operator=(const EnvBlock&) = delete;

  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace platform::facts
