/*
 * Runs one user message as a Claude Code process and streams its output to an event sink.
 * start_turn checks the request, writes the turn's private files, spawns the CLI, registers a stop
 * sender under a fresh id and leaves the rest to run_turn, which goes on after the id is returned.
 * run_turn feeds stdin, relays stdout, waits for the exit or a stop, cleans up and then reports
 * the exit. stop_turn reaches a running turn only through the registry, which the turns share
 * under an awaited mutex. The files, the plugin folder and the MCP key belong to a single turn and
 * are given up when it ends.
 */
#include "src/core/byo_claude/turn.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/json/json_reader.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/byo_claude/images.h"
#include "src/core/byo_claude/skills.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/mcp_blender_route.h"

namespace app_lib::core::byo_claude::turn {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace mcp_blender = server::mcp_blender_route;
using boost::asio::awaitable;
using nlohmann::json;

namespace {

// Used both as the manifest's name and as the prefix of the expected skill names; the two have to
// stay equal or the startup check refuses the turn.
constexpr std::string_view kPluginName = "quorrel-blender";

// --- Turn registry -----------------------------------------------------------------------

using StopSender = pa::OneshotSender<std::monostate>;
using StopReceiver = pa::OneshotReceiver<std::monostate>;

// Maps a turn id to the sender that stops it. An entry is taken out by stop_turn or by the end of
// run_turn, whichever comes first.
struct Registry {
  pa::Mutex mu;
  std::map<std::string, StopSender> turns;
};

// Never destroyed: a turn may still end while the process exits.
Registry& turns() {
  static auto* registry = platform::lifetime::keep_until_exit<Registry>();
  return *registry;
}

// What a turn leaves behind: single files, folders removed with their contents, and the MCP
// session key to revoke.
struct TurnCleanup {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::string key;
};

// Can run at any stage of a start: removing a path that was never created is no error, and other
// errors are ignored so that the remaining paths and the key still get their turn.
void finish_cleanup(const TurnCleanup& cleanup) {
  std::error_code ignored;
  for (const auto& f : cleanup.files) fs::remove(f, ignored);
  for (const auto& d : cleanup.folders) fs::remove_all(d, ignored);
  (void)mcp_blender::sessions().revoke(cleanup.key);
}

bool is_lower_hex_key(std::string_view key) {
  return key.size() == 64 &&
         std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// --- The runner --------------------------------------------------------------------------

struct RefusalSlot {
  // Guards the two fields below, which relay_output writes and run_turn reads once the process is
  // gone.
  std::mutex mu;
  std::optional<std::string> code;
  // Set by the first init message, so later lines are neither parsed nor compared again.
  bool init_seen = false;
};

// Everything the runner needs once start_turn has returned. It is the sole owner of the child, the
// stop receiver and the clean-up, so nothing here may point back into start_turn's frame.
struct RunnerInput {
  process::TrackedChild started;
  StopReceiver stop;
  TurnCleanup cleanup;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  EventSink sink;
  std::string turn_id;
  std::string message_line;
  std::chrono::milliseconds stdin_limit;
};

// True for an empty line as well, since there is no character to object to.
bool only_blanks(std::string_view line) {
  return std::ranges::all_of(
      line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

// Passes stdout on line by line as raw text, and checks the CLI's init message against the
// expected tools and skills on the way. After a refusal the handler swallows whatever still
// arrives, so the sink sees neither the refused init line nor anything behind it.
awaitable<int> relay_output(platform::facts::UniqueFd fd, std::shared_ptr<RefusalSlot> slot, EventSink sink,
                            std::vector<std::string> tools, std::vector<std::string> skills, std::uint32_t pid) {
  process::Reader reader(std::move(fd));
  std::function<void(const std::string&)> handler = [&](const std::string& line) {
    std::lock_guard lock(slot->mu);
    if (slot->code) return;
    if (only_blanks(line)) return;
    // A plain text search comes first, so that ordinary lines are not parsed. It may match a line
    // that merely mentions the word, hence the exact test of type and subtype below.
    if (!slot->init_seen && line.find("\"init\"") != std::string::npos) {
      json message = platform::json::parse_or_discarded(line);
      // The object test has to come first: value() throws on any other JSON type.
      if (message.is_object() && message.value("type", json()) == "system" &&
          message.value("subtype", json()) == "init") {
        slot->init_seen = true;
        if (auto refused = startup_refusal(message, tools, skills)) {
          slot->code = std::move(refused);
          // Ends the CLI at once; run_turn then sees a normal child exit and picks the reason up
          // from the slot.
          process::kill_group(pid);
          return;
        }
      }
    }
    sink(nlohmann::ordered_json{{"event", "line"}, {"line", line}});
  };
  co_await process::for_each_line(reader, process::kOutputCap, std::move(handler));
  co_return 0;
}

// Reads stderr while the turn runs, so a full pipe cannot block the CLI, and keeps an end piece
// for finding the cause of a failure.
awaitable<std::string> error_tail(platform::facts::UniqueFd fd) {
  process::Reader reader(std::move(fd));
  co_return co_await process::drain_tail(reader, kStderrTail);
}

// Sees a spawned turn through to its end. Every path, whether a normal exit, a stop, a failed
// write or a refused init, comes down to the same tail: wait for the child, finish the readers,
// kill the group, clean up, report, unregister.
awaitable<void> run_turn(std::shared_ptr<RunnerInput> in) {
  auto& child = in->started.child;
  const std::uint32_t pid = child.pid();
  auto here = *pa::Handle::try_current();
  auto slot = std::make_shared<RefusalSlot>();
  // Both readers start before anything is written. Otherwise the CLI could block on a full output
  // pipe while the runner is still waiting for it to take its input.
  auto output = here.spawn(relay_output(child.take_stdout(), slot, in->sink, in->tools, in->skills, pid));
  auto errors = here.spawn(error_tail(child.take_stderr()));

  // The user's message; a stop may come first.
  bool stopped = false;
  // Shared with the blocking job, because that job may still be writing when a stop wins the race.
  // The descriptor closes when the last of the two owners lets go.
  auto stdin_fd = std::make_shared<platform::facts::UniqueFd>(child.take_stdin());
  auto write = here.spawn_blocking([stdin_fd, line = in->message_line, limit = in->stdin_limit] {
    return process::write_within(stdin_fd->get(), line, limit);
  });
  auto delivered = co_await pa::race(in->stop.recv(), write.join());
  // Index 0 is the stop, index 1 the finished write, in the order given to race().
  if (delivered.index() == 0) {
    stopped = true;
    process::kill_group(pid);
  } else {
    auto& written = std::get<1>(delivered);
    // Covers both a job that did not complete and a write that reported failure. The turn then
    // goes on to the wait below, so it still ends with an exit event, with stopped left false
    // unless a stop arrives too.
    if (!written || !*written) process::kill_group(pid);
    stdin_fd.reset();  // end of input: the CLI ends the turn after this message
  }

  std::optional<platform::facts::ChildExit> exit;
  if (stopped) {
    exit = co_await child.wait();
  } else {
    // The stop receiver is used a second time here, which is possible because the first race ended
    // without a stop having arrived.
    auto raced = co_await pa::race(in->stop.recv(), child.wait());
    if (raced.index() == 0) {
      stopped = true;
      process::kill_group(pid);
      // The kill is followed by another wait, so the exit status is collected on this path too.
      exit = co_await child.wait();
    } else {
      exit = std::move(std::get<1>(raced));
    }
  }
  // Matters after a stop during the write, where the runner still holds its share; on the other
  // path the pointer is already empty.
  stdin_fd.reset();

  // A descendant may hold the output open after the CLI ended.
  auto finished = co_await pa::race(output.join(), pa::sleep(kDrainLimit));
  // Index 1 means the time limit passed first. Killing the group ends descendants that keep the
  // pipe open, and the reader then gets one more bounded wait to finish.
  if (finished.index() == 1) {
    process::kill_group(pid);
    (void)co_await process::finish_task(std::move(output), kDrainLimit);
  }
  auto tail = co_await process::finish_task(std::move(errors), kDrainLimit);

  // Repeated even after a normal exit, as helpers started by the CLI may still live in its group.
  // It comes before the tracking entry is given up, while the group still counts as a live one.
  process::kill_group(pid);
  { process::Tracked gone = std::move(in->started.tracked); }
  // Comes before the exit event, so whoever receives that event finds the key revoked and the
  // files already dealt with.
  finish_cleanup(in->cleanup);

  json reason = nullptr;
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(slot->mu);
    refusal = slot->code;
  }
  // A refused init takes precedence over anything found in stderr, since the runner caused that
  // exit itself. The exact code, such as unexpected_tool, goes to the log and the error report;
  // the sink gets only the general reason.
  if (refusal) {
    log::warn(kLogTarget, "[byo-claude] init refused: {}", *refusal);
    logging::sentry_init::JsonMap extras{{"engine", "byo-claude"}, {"reason", *refusal}};
    logging::sentry_init::capture_handled_error_with_context("byo_claude", "byo_claude_unexpected_capabilities",
                                                             *refusal, nullptr, &extras);
    reason = "unexpected_capabilities";
  } else if (tail && is_git_bash_missing(*tail)) {
    reason = "git_bash_missing";
  }
  // Null when there is no exit status or when it carries no code, so a reader must not take null
  // for zero.
  nlohmann::ordered_json code =
      exit && exit->code ? nlohmann::ordered_json(*exit->code) : nlohmann::ordered_json(nullptr);
  in->sink(nlohmann::ordered_json{{"event", "exit"}, {"code", code}, {"stopped", stopped}, {"reason", reason}});
  // Closed before the entry is removed: a stop that still finds the sender in between learns from
  // the send that nobody is listening.
  in->stop.close();

  auto guard = co_await turns().mu.lock();
  // Does nothing when stop_turn has already taken the entry out.
  turns().turns.erase(in->turn_id);
}

}  // namespace

// --- Request -------------------------------------------------------------------------------

std::expected<TurnRequest, std::string> parse_request(const json& value) {
  static constexpr std::string_view kMembers[] = {"account",         "cwd",     "mcpKey",     "systemPrompt",
                                                  "resumeSessionId", "content", "imagePaths", "planMode"};
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct TurnRequest"));
  // Unknown members are looked for before missing ones, so a misspelt name is reported as such: an
  // object with Cwd instead of cwd fails with "unknown field" and not with "missing field".
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::ranges::find(kMembers, std::string_view(it.key())) == std::end(kMembers)) {
      return std::unexpected(fmt::format(
          "unknown field `{}`, expected one of `account`, `cwd`, `mcpKey`, `systemPrompt`, `resumeSessionId`, "
          "`content`, `imagePaths`, `planMode`",
          it.key()));
    }
  }
  TurnRequest r;
  auto text = [&](std::string_view name, std::string& out) -> std::expected<void, std::string> {
    auto it = value.find(name);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", name));
    out = it->get<std::string>();
    return {};
  };
  // The order of this list decides which error is reported when several are wrong. A null counts
  // as a wrong type here, while the optional members below treat null like an absent one.
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"account", &r.account},
                           {"cwd", &r.cwd},
                           {"mcpKey", &r.mcp_key},
                           {"systemPrompt", &r.system_prompt}}) {
    if (auto ok = text(name, *out); !ok) return std::unexpected(ok.error());
  }
  if (auto it = value.find("resumeSessionId"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `resumeSessionId`, expected a string"));
    r.resume_session_id = it->get<std::string>();
  }
  auto content = value.find("content");
  if (content == value.end()) return std::unexpected(std::string("missing field `content`"));
  // Taken over with any type, null included; start_turn later accepts only a non-empty string or a
  // non-empty array.
  r.content = *content;
  if (auto it = value.find("imagePaths"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type for `imagePaths`, expected a sequence"));
    for (const json& p : *it) {
      if (!p.is_string()) return std::unexpected(std::string("invalid type for `imagePaths`, expected a string"));
      r.image_paths.push_back(p.get<std::string>());
    }
  }
  if (auto it = value.find("planMode"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `planMode`, expected a boolean"));
    r.plan_mode = it->get<bool>();
  }
  return r;
}

// Checks the shape of the key before looking it up. Plan mode demands a read-only session, but a
// read-only session may also be used without plan mode.
Outcome<std::monostate> validate_key(const TurnRequest& request) {
  if (!is_lower_hex_key(request.mcp_key)) return std::unexpected(ByoClaudeError::mcp_key_invalid);
  auto read_only = mcp_blender::sessions().read_only(request.mcp_key);
  if (!read_only) return std::unexpected(ByoClaudeError::mcp_key_invalid);
  if (request.plan_mode && !*read_only) return std::unexpected(ByoClaudeError::mcp_key_invalid);
  return std::monostate{};
}

// Gives
// {"disableAllHooks":true,"skillOverrides":{"design":"off","doctor":"off","plugin-authoring":"off"}}.
// Skills left switched on would show up in the init message and be refused as unexpected.
std::string turn_settings_json() {
  std::map<std::string, std::string> overrides;
  for (const char* skill : {"design", "doctor", "plugin-authoring"}) overrides[skill] = "off";
  return json{{"disableAllHooks", true}, {"skillOverrides", overrides}}.dump();
}

// The tool options and the expected lists in start_turn belong together: a built-in tool added
// here must be added there too, or startup_refusal ends the turn. The MCP key is not among the
// arguments, only the path of the file that holds it. With dontAsk, a tool that is not allowed
// beforehand is denied instead of prompting, as nobody could answer.
std::vector<std::string> turn_arguments(const fs::path& mcp_config, bool plan_mode, const fs::path& plugin_dir,
                                        const fs::path& prompt_file, const std::optional<std::string>& resume) {
  std::vector<std::string> args{"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--strict-mcp-config",
                                "--mcp-config",
                                mcp_config.string(),
                                "--tools",
                                "Skill",
                                "--allowedTools",
                                "mcp__blender__*,Skill",
                                "--permission-mode",
                                plan_mode ? "plan" : "dontAsk",
                                "--setting-sources",
                                "",
                                "--plugin-dir",
                                plugin_dir.string(),
                                "--settings",
                                turn_settings_json(),
                                "--append-system-prompt-file",
                                prompt_file.string()};
  if (resume) {
    args.emplace_back("--resume");
    args.push_back(*resume);
  }
  return args;
}

// The server name blender is relied on elsewhere: it forms the mcp__blender__ prefix of the tool
// names and is the one name startup_refusal accepts.
std::string mcp_config_text(std::uint16_t port, std::string_view key) {
  json blender{{"headers", {{"Authorization", "Bearer " + std::string(key)}}},
               {"type", "http"},
               {"url", fmt::format("http://127.0.0.1:{}/mcp/blender", port)}};
  return json{{"mcpServers", {{"blender", std::move(blender)}}}}.dump();
}

// Returns the first mismatch as a code, or none when the CLI reports exactly what was expected.
// Tools are compared first, then skills, then servers.
std::optional<std::string> startup_refusal(const json& message, const std::vector<std::string>& tools,
                                           const std::vector<std::string>& skills) {
  auto compare = [](const std::optional<std::vector<std::string>>& reported, const std::vector<std::string>& expected,
                    std::string_view missing_list, std::string_view unexpected,
                    std::string_view missing) -> std::optional<std::string> {
    if (!reported) return std::string(missing_list);
    // Sets make order and duplicates irrelevant. Extras are looked for before gaps: with Skill and
    // A expected, a report of Skill and B gives unexpected_tool, not missing_tool.
    const std::set<std::string> want(expected.begin(), expected.end());
    const std::set<std::string> got(reported->begin(), reported->end());
    for (const auto& r : got) {
      if (!want.contains(r)) return std::string(unexpected);
    }
    for (const auto& e : want) {
      if (!got.contains(e)) return std::string(missing);
    }
    return std::nullopt;
  };
  if (auto t = compare(skills::names(message, "tools"), tools, "tools_missing", "unexpected_tool", "missing_tool"))
    return t;
  if (auto s =
          compare(skills::names(message, "skills"), skills, "skills_missing", "unexpected_skill", "missing_skill")) {
    return s;
  }
  auto servers = message.find("mcp_servers");
  if (servers == message.end() || !servers->is_array()) return std::string("mcp_servers_missing");
  bool connected = false;
  for (const json& s : *servers) {
    // An entry that is no object gets a null name and is refused on the next line, so the status
    // lookup after it only ever meets objects.
    const json name = s.is_object() ? s.value("name", json()) : json();
    if (!name.is_string() || name != "blender") return std::string("unexpected_mcp_server");
    connected = connected || s.value("status", json()) == "connected";
  }
  // An empty server list also ends here, because no entry has set the flag.
  if (!connected) return std::string("mcp_server_not_connected");
  return std::nullopt;
}

// --- Start ---------------------------------------------------------------------------------

awaitable<Outcome<std::string>> start_turn(TurnRequest request, TurnDeps deps, EventSink on_event) {
  using E = ByoClaudeError;
  // For refusals before the clean-up record exists: nothing has been written yet and the key stays
  // valid. Once the record exists, failed() must be used instead.
  auto fail = [](E e) { return Outcome<std::string>(std::unexpected(e)); };
  // 1. The working folder.
  {
    std::error_code ec;
    // The empty test guards front(), and the error code keeps is_directory from throwing on a path
    // that cannot be examined.
    if (request.cwd.empty() || request.cwd.front() != '/' || !fs::is_directory(request.cwd, ec)) {
      co_return fail(E::invalid_request);
    }
  }
  // 2-6. Key and sizes.
  if (auto key = validate_key(request); !key) co_return fail(key.error());
  if (request.system_prompt.size() > kSystemPromptLimit) co_return fail(E::invalid_request);
  if (request.resume_session_id && !is_session_id(*request.resume_session_id)) co_return fail(E::invalid_request);
  const bool content_ok = (request.content.is_string() && !request.content.get_ref<const std::string&>().empty()) ||
                          (request.content.is_array() && !request.content.empty());
  // Measured on the serialized JSON, so quotes and escapes count: the text hi takes 4 bytes.
  if (!content_ok || request.content.dump().size() > kContentLimit) co_return fail(E::invalid_request);
  if (request.image_paths.size() > kMaxImages) co_return fail(E::invalid_request);
  // 7-11. Folder, server, CLI, key again, skills.
  auto cfg = config_dir(deps.data_folder, request.account);
  if (!cfg) co_return fail(cfg.error());
  if (!deps.server_port) co_return fail(E::local_server_unavailable);
  auto cli = co_await deps.find_cli();
  if (!cli) co_return fail(cli.error());
  // Finding the CLI may suspend this coroutine, and the session can be revoked in the meantime, so
  // the earlier answer no longer counts.
  if (auto key = validate_key(request); !key) co_return fail(key.error());
  const auto* pack = skills::skills();
  if (!pack) co_return fail(E::failed);
  // 12. The user's message, built off the runtime.
  auto job = pa::Handle::try_current()->spawn_blocking(
      [content = request.content, paths = request.image_paths, data = deps.data_folder] {
        return images::content_blocks(content, paths, data);
      });
  auto joined = co_await job.join();
  // Two layers: the outer one tells whether the job ran to its end, the inner one whether the
  // blocks could be built.
  if (!joined) co_return fail(E::failed);
  if (!*joined) co_return fail(joined->error());
  json blocks = std::move(**joined);
  // 13-14. The turn's paths and its clean-up.
  const std::string turn_id = logging::sentry::uuid_v4();
  // The plugin folder is placed beside the account's config folder, not in it, so a parent is
  // needed. The turn id in all three names keeps turns that run at the same time apart.
  if (!cfg->has_parent_path()) co_return fail(E::failed);
  const fs::path prompt_file = *cfg / fmt::format("quorrel-system-prompt-{}.md", turn_id);
  const fs::path config_file = *cfg / fmt::format("quorrel-mcp-{}.json", turn_id);
  const fs::path plugin_dir = cfg->parent_path() / fmt::format("quorrel-plugin-{}", turn_id);
  TurnCleanup cleanup{{prompt_file, config_file}, {plugin_dir}, request.mcp_key};
  // Also revokes the key, so after a failure from here on the caller needs a new one.
  auto failed = [&](E e) {
    finish_cleanup(cleanup);
    return Outcome<std::string>(std::unexpected(e));
  };
  // 15. What the CLI must report.
  std::vector<std::string> tools{"Skill"};
  // A session tool called get_scene is expected as mcp__blender__get_scene. If the session yields
  // no names, Skill alone is expected.
  if (auto names = mcp_blender::sessions().tool_names(request.mcp_key)) {
    for (const auto& n : *names) tools.push_back("mcp__blender__" + n);
  }
  std::vector<std::string> skill_names;
  // A plugin's skills carry its name in front, as in quorrel-blender:blender-uv.
  for (const auto& s : *pack) skill_names.push_back(std::string(kPluginName) + ":" + s.slug);
  // 16-18. The private files.
  if (!write_private_file(prompt_file, request.system_prompt)) co_return failed(E::failed);
  if (!write_private_file(config_file, mcp_config_text(*deps.server_port, request.mcp_key)))
    co_return failed(E::failed);
  {
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested and an existing folder is never reused.
    if (!fs::create_directory(plugin_dir, ec) || ec) co_return failed(E::failed);
    const fs::path manifest_dir = plugin_dir / ".claude-plugin";
    if (::mkdir(manifest_dir.c_str(), 0777) != 0) co_return failed(E::failed);
    const std::string manifest =
        json{{"description", "Quorrel's Blender category skills"}, {"name", kPluginName}, {"version", "1.0.0"}}.dump();
    if (!write_private_file(manifest_dir / "plugin.json", manifest)) co_return failed(E::failed);
    if (!fs::create_directory(plugin_dir / "skills", ec) || ec) co_return failed(E::failed);
    for (const auto& s : *pack) {
      const fs::path folder = plugin_dir / "skills" / s.slug;
      if (!fs::create_directory(folder, ec) || ec) co_return failed(E::failed);
      if (!write_private_file(folder / "SKILL.md", s.content)) co_return failed(E::failed);
    }
  }
  // 19. The CLI.
  Command cmd = base_command(*cli, child_env(deps.environment, *cfg), fs::path(request.cwd));
  // Has to follow the writing of the files, since the CLI opens these paths as it starts.
  cmd.args = turn_arguments(config_file, request.plan_mode, plugin_dir, prompt_file, request.resume_session_id);
  cmd.stdin_pipe = true;
  auto started = process::spawn_tracked(cmd);
  if (!started) co_return failed(started.error());
  // 20. Registered, so it can be stopped.
  auto [stop_tx, stop_rx] = pa::oneshot<std::monostate>();
  {
    auto guard = co_await turns().mu.lock();
    // Done before the runner is spawned, so its final erase cannot come ahead of this insert, and
    // the id can be stopped as soon as the caller has it.
    turns().turns.insert_or_assign(turn_id, std::move(stop_tx));
  }
  // 21-22. The message line and the runner.
  const std::string line =
      json{{"message", {{"content", std::move(blocks)}, {"role", "user"}}}, {"type", "user"}}.dump() + "\n";
  // The clean-up record moves to the runner here, so failed() must not be used after this point.
  // The line it gets ends in a newline and has no other, as dump() escapes those inside the text.
  auto input = std::make_shared<RunnerInput>(RunnerInput{std::move(*started), std::move(stop_rx), std::move(cleanup),
                                                         std::move(tools), std::move(skill_names), std::move(on_event),
                                                         turn_id, line, deps.stdin_limit});
  pa::Handle::try_current()->spawn(run_turn(std::move(input)));
  co_return turn_id;
}

// Returns false for an unknown id, for a turn that has ended and for a second stop of the same
// turn. True means the request was delivered, not that the process is gone; the exit event tells
// that.
awaitable<bool> stop_turn(std::string turn_id) {
  std::optional<StopSender> sender;
  {
    auto guard = co_await turns().mu.lock();
    auto it = turns().turns.find(turn_id);
    if (it == turns().turns.end()) co_return false;
    // Sending uses the sender up, so it is moved out and its entry erased under the lock; the send
    // itself happens after the lock is released.
    sender.emplace(std::move(it->second));
    turns().turns.erase(it);
  }
  auto sent = sender->send(std::monostate{});
  co_return sent.has_value();
}

}  // namespace app_lib::core::byo_claude::turn
