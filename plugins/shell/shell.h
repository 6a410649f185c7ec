#pragma once
// The shell plugin ("shell"): runs programs that the permission table's shell
// scopes allow. "execute" runs one to completion, "spawn" starts one and
// streams its output to a page channel as {"event","payload"} records ending
// in "Terminated", "stdin_write" and "kill" act on a spawned child by pid,
// "open" hands a web, mail or telephone link to the desktop's opener.
//
//   auto plugin = shell::make_shell_plugin({.base_directory = dir_of, .is_own_process = registry_has, .warn = log});
//
// Scope entries ({"name","cmd","args"}) are converted on the first call that
// needs them and kept for the plugin's life; validators
// are PCRE2 expressions (UTF, UCP, DOLLAR_ENDONLY), anchored unless "raw".
// The child table (pid -> child) is behind one mutex, held only to enter,
// look up or remove a child: a write to a child's standard input happens
// outside it, so a child that does not read can still be killed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/plugin.h"

namespace plugins::shell {

// One allow or deny entry of a shell scope, converted.
struct ScopeEntry {
  struct Arg {
    std::optional<std::string> fixed;
    std::string validator;       // source with the added anchors
    std::shared_ptr<void> code;  // compiled pcre2 expression
  };
  std::string name;
  std::filesystem::path program;
  std::optional<std::vector<Arg>> args;  // none: any arguments
  bool sidecar = false;
};

// The folder a path variable such as "$RESOURCE" names; none when the name is
// no variable or its folder cannot be found.
using BaseDirectories = std::function<std::optional<std::filesystem::path>(std::string_view variable)>;

// Converts a scope value. A "cmd" whose first component is a path variable
// starts at that variable's folder, its ".." components dropped; when the
// folder cannot be found it is kept as written. `written` is the value as the
// configuration wrote it (empty: built in code), where a key given twice is
// refused.
std::expected<ScopeEntry, std::string> convert_entry(const nlohmann::json& value, const BaseDirectories& base_dirs,
                                                     std::string_view written = {});

struct Prepared {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// ExecuteArgs: null, one string or a list of strings.
using ExecuteArgs = std::optional<std::variant<std::string, std::vector<std::string>>>;
std::expected<ExecuteArgs, std::string> read_execute_args(const nlohmann::json& value);

// The scope refusal's text ("Scoped command x not found", ...).
std::expected<Prepared, std::string> prepare(const std::vector<ScopeEntry>& allow, const std::vector<ScopeEntry>& deny,
                                             const std::string& program, const ExecuteArgs& args);

// The pid named by an admitted `sh -c "pkill -P <pid>"` call, or none for any
// other call.
std::optional<std::uint64_t> pkill_target(const std::string& program, const std::vector<std::string>& args);

// First match of the program name in the PATH of `env`; the name itself when
// it has a slash or nothing matches.
std::filesystem::path search_path(const std::filesystem::path& program, const std::vector<std::string>& env);

// "open": the link must match the open pattern (mailto:, tel:, http(s)://
// followed by a word character); the argv of the opener, xdg-open or the
// program "with" names, with the link as its last argument.
std::string_view default_open_pattern();
std::expected<std::vector<std::string>, std::string> open_command(const std::string& path,
                                                                  const std::optional<std::string>& with);

// The plugin's configuration entry ("plugins" > "shell"): its "open" key
// gives the open pattern (absent, null or true: the default; a string: that
// pattern over the whole link), or none when false. `plugins_text` is the
// whole "plugins" object as written (empty: built in code), where "open"
// given twice is refused.
std::expected<std::optional<std::string>, std::string> open_pattern_from_config(const nlohmann::json& config,
                                                                                std::string_view plugins_text = {});
struct OpenScope {
  std::string pattern;
  std::shared_ptr<void> code;  // null: "open" is switched off
};
std::expected<OpenScope, std::string> make_open_scope(const std::optional<std::string>& pattern);
std::expected<std::vector<std::string>, std::string> open_command(const OpenScope& scope, const std::string& path,
                                                                  const std::optional<std::string>& with);

// A spawned child's output in line mode: each read's data is searched for a
// line feed, else a carriage return; the terminator stays in the line, and a
// partial line waits for the next read or the end. A line longer than
// kMaxLineBytes goes out in pieces of at most that many bytes, so a child
// that never ends a line cannot grow one without bound; text output is cut
// before a UTF-8 character that would straddle the cut.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
enum class LineCut { bytes, utf8_text };

class LineSplitter {
 public:
  explicit LineSplitter(LineCut cut = LineCut::bytes) : cut_(cut) {}
  std::vector<std::string> feed(std::string_view read);
  std::optional<std::string> finish();  // the partial line at end of file
  // Whether some line has been delivered in pieces.
  bool cut_a_line() const { return cut_a_line_; }

 private:
  void cut_long(std::vector<std::string>& out);

  LineCut cut_;
  std::string line_;
  bool cut_a_line_ = false;
};

struct ShellOptions {
  // The folder a path variable ("$RESOURCE", "$APPDATA", …) names in scope
  // entries; none for a name that is no variable.
  std::function<std::optional<std::filesystem::path>(const platform::desktop::AppHandle&, std::string_view variable)>
      base_directory;
  // Whether a live process this application started (outside this plugin)
  // has this pid; the coding-agent runtime's registry answers it.
  std::function<bool(const platform::desktop::AppHandle&, std::uint64_t pid)> is_own_process;
  std::function<void(std::string_view message)> warn;
  // Warnings of the open allow-list ("open() command called but …").
  std::function<void(std::string_view message)> scope_warn;
  // Debug lines ("Creating sidecar <program>" for every command run).
  std::function<void(std::string_view message)> debug;
};

std::shared_ptr<platform::desktop::Plugin> make_shell_plugin(ShellOptions options);

}  // namespace plugins::shell
