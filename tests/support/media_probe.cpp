#include "tests/support/media_probe.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/other_user.h"

namespace test_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_text(const fs::path& p) { return test_support::file_text(p); }

// One line per answered step: "answer <index> <ok|err> <json>". A probe killed
// mid-write leaves a torn last line, which is not an answer.
std::map<int, ProbeAnswer> parse_answers(const std::string& text) {
  std::map<int, ProbeAnswer> answers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 7) continue;
    std::istringstream words(line.substr(7));
    int index = 0;
    std::string verdict, rest;
    words >> index >> verdict;
    std::getline(words, rest);
    json body = json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) continue;
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    answers[index] = {verdict == "ok", std::move(body), rest};
  }
  return answers;
}

}  // namespace

std::map<int, json> ProbeRun::bodies() const {
  std::map<int, json> out;
  for (const auto& [i, a] : answers) out[i] = a.body;
  return out;
}

std::map<int, json> ProbeRun::tagged() const {
  std::map<int, json> out;
  for (const auto& [i, a] : answers) out[i] = json{{"ok", a.ok}, {"body", a.body}};
  return out;
}

std::string ProbeRun::diagnostics() const {
  const std::string& out = process.out;
  return answers_text + process.err + out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

std::map<std::string, std::string> probe_env(const TempDir& home, const std::map<std::string, std::string>& extra) {
  fs::create_directories(home / "tmp");
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_STATE_HOME", (home / "state").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"TMPDIR", (home / "tmp").string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"NO_PROXY", "localhost,127.0.0.1"}};
  for (const auto& [name, value] : extra) env.insert_or_assign(name, value);
  return env;
}

std::map<std::string, std::string> extension_probe_env(const TempDir& home, std::uint16_t bridge_port,
                                                       const std::map<std::string, std::string>& extra) {
  auto env = probe_env(home, {{"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                              {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(bridge_port)},
                              {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}});
  for (const auto& [name, value] : extra) env.insert_or_assign(name, value);
  return env;
}

ProbeRun run_probe(const TempDir& home, const json& steps, const std::map<std::string, std::string>& env,
                   const ProbeOptions& options) {
  const fs::path script = home / (options.name + ".json");
  const fs::path answers_file = home / (options.name + "-answers.txt");
  json text{{"steps", steps}, {"answers", answers_file.string()}};
  if (!options.log_max_level.empty()) text["log_max_level"] = options.log_max_level;
  if (!options.kill_at.is_null()) text["kill_at"] = options.kill_at;
  if (options.trace_steps) text["trace_steps"] = true;
  if (!options.rename_at.is_null()) text["rename_at"] = options.rename_at;
  if (options.slow_writes.count() > 0) text["slow_writes_ms"] = options.slow_writes.count();
  std::ofstream(script) << text.dump();
  ProbeRun run;
  std::vector<std::string> argv{QUORREL_MEDIA_PROBE_PATH, script.string()};
  if (options.open_file_limit) {
    const std::string limit = std::to_string(*options.open_file_limit);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  }
  if (options.as_other_user) {
    const std::string nobody = std::to_string(kNobody);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "--"});
  }
  run.process =
      run_process(argv, {.timeout = options.timeout, .env = env, .stop = options.stop, .expect = options.expect});

  run.answers_text = read_text(answers_file);
  run.answers = parse_answers(run.answers_text);
  return run;
}

}  // namespace test_support
