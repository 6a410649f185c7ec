/*
 * Runs whole chat turns with a fake CLI against a loopback server, and calls the turn's pure
 * helpers and the skill pack reader directly. A turn test picks the fake's behaviour with cli(),
 * mints a key, builds a request and its deps, and starts the turn on the fixture's runtime. Events
 * arrive on that runtime and are collected in an Events object, on which the test thread waits
 * before it looks at anything. Most end checks concern what is left behind: the last event, the
 * private files under the data folder and whether the key still authorizes. cli() has to run
 * before deps(), which copies the path it sets.
 */
#include "src/core/byo_claude/turn.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/async/async.h"
#include "src/core/byo_claude/process_test_hooks.h"
#include "src/core/byo_claude/skills.h"
#include "src/core/byo_claude/test_cli.h"
#include "src/core/server/http_server.h"
#include "src/core/server/mcp_blender_route.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_claude::turn {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::async;
namespace mcp_blender = server::mcp_blender_route;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kAccount = "a0123456789abcdef0123456789abcdef";

// The smallest tool description these tests mint a key with: a name, a dummy text and a schema
// that accepts an object.
json tool(std::string name) {
  return json{{"name", std::move(name)}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}};
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Events of one turn, waited on from the test thread.
struct Events {
  // Guards items, which the turn fills while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> items;

  // The function keeps a pointer to this object, so the Events must outlive the turn; the tests
  // wait for the exit event before they return. Taking a plain json converts the ordered event and
  // sorts its members, so comparisons here say nothing about member order.
  EventSink sink() {
    return [this](const json& e) {
      std::lock_guard lock(mu);
      items.push_back(e);
      cv.notify_all();
    };
  }
  // Looks at the newest event alone, and items are kept, so an exit that came before the call is
  // seen at once. False means the time ran out, or that something followed the exit.
  bool wait_exit(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return !items.empty() && items.back()["event"] == "exit"; });
  }
  bool wait_count(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  // A copy taken under the lock, so a test can walk the events while more may still arrive.
  std::vector<json> snapshot() {
    std::lock_guard lock(mu);
    return items;
  }
};

class Turns : public testing::Test {
 protected:
  // The tracking, the key sessions and the report recorder are shared by the whole process, so
  // what an earlier test left there is cleared before the server starts.
  Turns() : rt(pa::Runtime::create({.name = "byo-turn-test", .worker_threads = 2}).value()) {
    process::test_hooks::reset_tracking();
    mcp_blender::sessions().clear_for_tests();
    fakes::ReportRecorder::get().clear();
    server::http_server::StartOptions options;
    // Port 0 lets the system choose a free port; served.port then holds the one that was bound and
    // goes into each turn's deps.
    options.preferred_address = "127.0.0.1:0";
    // Blender is looked for where nothing listens, not at the default port,
    // where a real Blender another test started (or the user's) may answer.
    auto ctx = server::http_server::minimal_context();
    blender::types::BlenderConfig bridge;
    bridge.port = test_support::free_loopback_port();
    bridge.retry_budget_secs = 1;
    ctx.blender = blender::types::make_shared_connection(bridge);
    served = server::http_server::start_local_server(std::move(ctx), rt.handle().executor(), options);
    fs::create_directories(work);
  }
  ~Turns() override {
    // The server is stopped before the sessions it uses are cleared. The pointer is empty when the
    // start failed.
    if (served.server) served.server->shutdown(500ms);
    mcp_blender::sessions().clear_for_tests();
    process::test_hooks::reset_tracking();
  }

  // The fake CLI with the turn-mode switches in `conf`.
  void cli(const std::string& conf) {
    // The script's path becomes the first assignment and conf follows it on the next line, so a
    // test passes just its own switch, such as TURN_HANG=1.
    const fs::path turn_py = fs::path(QUORREL_FAKE_CLAUDE_PATH).parent_path() / "turn.py";
    cli_path = test_cli::place_fake(home / "bin", "TURN_PY='" + turn_py.string() + "'\n" + conf);
  }

  std::string mint(bool read_only = false) {
    // Each call gives a new key for the same two tools. Plan mode needs one minted with read_only
    // set.
    return *mcp_blender::sessions().mint_scoped({tool("blender_info"), tool("blender_exec")}, read_only);
  }

  // A request that passes every check, so a test can change one member and know that this member
  // caused the result.
  TurnRequest request(std::string key) {
    TurnRequest r;
    r.account = kAccount;
    r.cwd = work.string();
    r.mcp_key = std::move(key);
    r.system_prompt = "Be brief.";
    r.content = "Make a cube";
    return r;
  }

  TurnDeps deps() {
    TurnDeps d;
    d.data_folder = data.path();
    d.server_port = served.port;
    // The environment is spelled out instead of inherited, with HOME inside the temporary folder,
    // so the user's own settings do not leak into the run.
    d.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
    // The path is captured by value, but a lambda coroutine reads its captures from the function
    // object, not from its own frame. The deps holding this function therefore have to live until
    // the search has finished.
    d.find_cli = [path = cli_path]() -> boost::asio::awaitable<Outcome<fs::path>> { co_return path; };
    return d;
  }

  Outcome<std::string> start(TurnRequest r, TurnDeps d, Events& events) {
    // value() removes the layer block_on adds; what remains is the turn's own outcome, an id or an
    // error code.
    return rt.handle().block_on(start_turn(std::move(r), std::move(d), events.sink())).value();
  }

  // Finds the turn files by name prefix anywhere below the data folder. The files inside a plugin
  // folder carry other names, so one plugin counts once.
  std::vector<fs::path> turn_files() {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(data.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("quorrel-mcp-") || name.starts_with("quorrel-system-prompt-") ||
          name.starts_with("quorrel-plugin-")) {
        found.push_back(e.path());
      }
    }
    return found;
  }

  // Declared first and so destroyed last: the server and the temporary folders go while the
  // runtime still exists.
  pa::Runtime rt;
  server::http_server::StartOutcome served;
  test_support::TempDir data;
  test_support::TempDir home;
  fs::path work = home / "project";
  fs::path cli_path;
};

TEST_F(Turns, TheRequestIsCheckedInOrderBeforeAnyFileIsWritten) {
  cli("TURN_EXIT1=1");
  const std::string key = mint();
  const std::string read_only_key = mint(true);
  std::ofstream(home / "file.txt") << "x";
  struct Case {
    std::string name;
    std::function<void(TurnRequest&, TurnDeps&)> edit;
    ByoClaudeError expected;
  };
  // Each row breaks one thing. Seventeen images is one above kMaxImages, and although none of the
  // paths exists the expected code is invalid_request, so the count is checked before the files
  // are looked for. The last row names a single absent file and gets image_unavailable.
  std::vector<Case> cases{
      {"relative cwd", [](TurnRequest& r, TurnDeps&) { r.cwd = "project"; }, ByoClaudeError::invalid_request},
      {"cwd is a file", [&](TurnRequest& r, TurnDeps&) { r.cwd = (home / "file.txt").string(); },
       ByoClaudeError::invalid_request},
      {"upper-case key",
       [&](TurnRequest& r, TurnDeps&) {
         std::string upper = key;
         // Digits stay as they are and letters change case, so the refusal shows that a key is not
         // matched without regard to case.
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         r.mcp_key = upper;
       },
       ByoClaudeError::mcp_key_invalid},
      {"plan mode, writable key", [](TurnRequest& r, TurnDeps&) { r.plan_mode = true; },
       ByoClaudeError::mcp_key_invalid},
      {"empty text", [](TurnRequest& r, TurnDeps&) { r.content = ""; }, ByoClaudeError::invalid_request},
      {"empty list", [](TurnRequest& r, TurnDeps&) { r.content = json::array(); }, ByoClaudeError::invalid_request},
      {"a number", [](TurnRequest& r, TurnDeps&) { r.content = 3; }, ByoClaudeError::invalid_request},
      {"17 images", [](TurnRequest& r, TurnDeps&) { r.image_paths.assign(17, "/nowhere.png"); },
       ByoClaudeError::invalid_request},
      {"bad resume id", [](TurnRequest& r, TurnDeps&) { r.resume_session_id = "nope"; },
       ByoClaudeError::invalid_request},
      {"bad account", [](TurnRequest& r, TurnDeps&) { r.account = "A0123"; }, ByoClaudeError::invalid_account},
      {"no server", [](TurnRequest&, TurnDeps& d) { d.server_port.reset(); }, ByoClaudeError::local_server_unavailable},
      {"a missing image",
       [&](TurnRequest& r, TurnDeps&) { r.image_paths = {(data / "attachments" / "x.png").string()}; },
       ByoClaudeError::image_unavailable},
  };
  for (auto& c : cases) {
    // A fresh request for each row keeps one row's edit out of the next. The same key serves all
    // of them, because none of these failures may revoke it.
    TurnRequest r = request(key);
    TurnDeps d = deps();
    c.edit(r, d);
    Events events;
    EXPECT_EQ(start(r, d, events), std::unexpected(c.expected)) << c.name;
  }
  EXPECT_TRUE(turn_files().empty());
  EXPECT_TRUE(mcp_blender::sessions().authorize(key));  // failures before the files keep the key

  // A trailing slash, and plan mode with a read-only key, are fine.
  TurnRequest r = request(read_only_key);
  r.cwd = work.string() + "/";
  r.plan_mode = true;
  Events events;
  ASSERT_TRUE(start(r, deps(), events));
  ASSERT_TRUE(events.wait_exit());
}

TEST_F(Turns, AnUnknownMemberIsRefusedAsInvalidArguments) {
  // planmode differs from the real member planMode in one letter. If it were ignored, the turn
  // would run with plan mode off although the caller asked for it, so the whole request is
  // refused.
  json value{{"account", kAccount}, {"cwd", "/"},     {"mcpKey", "k"},
             {"systemPrompt", ""},  {"content", "x"}, {"planmode", true}};
  auto parsed = parse_request(value);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("unknown field `planmode`"), std::string::npos);
  value.erase("planmode");
  value["planMode"] = true;
  // A null resume id is accepted like an absent one, and the image list may be left out
  // altogether.
  value["resumeSessionId"] = nullptr;
  ASSERT_TRUE(parse_request(value));
  EXPECT_TRUE(parse_request(value)->plan_mode);
}

TEST_F(Turns, TheToolServerConfigurationHasExactBytes) {
  // Compared as text, so the member order and the lack of spaces count as well as the values.
  EXPECT_EQ(mcp_config_text(4321, std::string(64, 'a')),
            R"({"mcpServers":{"blender":{"headers":{"Authorization":"Bearer )" + std::string(64, 'a') +
                R"("},"type":"http","url":"http://127.0.0.1:4321/mcp/blender"}}})");
  auto args = turn_arguments("/c/m.json", true, "/p", "/c/s.md", "123e4567-e89b-12d3-a456-426614174000");
  // The positions are fixed: the mode's value is at index 15 and the resume pair fills the last
  // two places, 24 and 25. An argument added before them shifts these numbers.
  ASSERT_EQ(args.size(), 26u);
  EXPECT_EQ(args[15], "plan");
  EXPECT_EQ(args[24], "--resume");
  EXPECT_EQ(args[25], "123e4567-e89b-12d3-a456-426614174000");
}

TEST_F(Turns, ARunningTurnHoldsOneSetOfPrivateFilesAndAStopEndsIt) {
  // The CLI hangs, so the turn stays alive while its files are examined and ends by the stop
  // below.
  cli("TURN_HANG=1");
  const std::string key = mint();
  Events events;
  auto id = start(request(key), deps(), events);
  ASSERT_TRUE(id) << code(id.error());
  ASSERT_TRUE(events.wait_count(2));
  auto files = turn_files();
  // The prompt, the configuration and the plugin folder (with its own files below it).
  std::size_t prompts = 0, configs = 0, plugins = 0;
  // Each comparison adds 0 or 1. Three files found and a sum of three together mean that every
  // file found carries this turn's id.
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    prompts += name == "quorrel-system-prompt-" + *id + ".md";
    configs += name == "quorrel-mcp-" + *id + ".json";
    plugins += name == "quorrel-plugin-" + *id;
  }
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(prompts + configs + plugins, 3u);
  // The configuration lies in the account's claude folder, the plugin one level higher.
  const fs::path config = data / "byo-engines" / kAccount / "claude" / ("quorrel-mcp-" + *id + ".json");
  EXPECT_EQ(read_text(config), mcp_config_text(*served.port, key));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits. The configuration contains the key, so nobody but the owner
  // may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path plugin = data / "byo-engines" / kAccount / ("quorrel-plugin-" + *id);
  EXPECT_EQ(read_text(plugin / ".claude-plugin" / "plugin.json"),
            R"({"description":"Quorrel's Blender category skills","name":"quorrel-blender","version":"1.0.0"})");
  EXPECT_TRUE(fs::exists(plugin / "skills" / "blender-jewelry" / "SKILL.md"));

  EXPECT_TRUE(rt.handle().block_on(stop_turn(*id)).value());
  ASSERT_TRUE(events.wait_exit());
  // There is no exit code because the CLI was ended from outside. The stopped flag tells this
  // apart from the write limit, which also gives a null code.
  EXPECT_EQ(events.snapshot().back(),
            (json{{"event", "exit"}, {"code", nullptr}, {"stopped", true}, {"reason", nullptr}}));
  // The runner is gone, so a second stop finds no one listening. The exit is the turn's last
  // event, which is why the files and the key can be checked without another wait.
  EXPECT_FALSE(rt.handle().block_on(stop_turn(*id)).value());
  EXPECT_TRUE(turn_files().empty());
  EXPECT_FALSE(mcp_blender::sessions().authorize(key));
}

// One way for a turn to end: the fake's switch, the exact exit event and, when the start-up check
// refuses the CLI, the code expected in the log.
struct ExitCase {
  std::string conf;
  json exit;
  std::optional<std::string> logged;
};

class TurnExits : public Turns, public testing::WithParamInterface<ExitCase> {};

TEST_P(TurnExits, EndWithOneExitEvent) {
  cli(GetParam().conf);
  const std::string key = mint();
  Events events;
  ASSERT_TRUE(start(request(key), deps(), events));
  ASSERT_TRUE(events.wait_exit());
  auto all = events.snapshot();
  EXPECT_EQ(all.back(), GetParam().exit);
  if (GetParam().logged) {
    // A refused CLI: nothing of it is relayed, the code is only logged and reported.
    EXPECT_EQ(all.size(), 1u);
    // The recorder was cleared when the fixture was built, so a count of one means that this turn
    // reported once.
    EXPECT_EQ(fakes::ReportRecorder::get().log_count("[byo-claude] init refused: " + *GetParam().logged), 1u);
    EXPECT_EQ(fakes::ReportRecorder::get().count("byo_claude", "byo_claude_unexpected_capabilities"), 1u);
  }
  EXPECT_TRUE(turn_files().empty());
  EXPECT_FALSE(mcp_blender::sessions().authorize(key));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TurnExits,
    testing::Values(
        ExitCase{"TURN_EXIT1=1", json{{"event", "exit"}, {"code", 1}, {"stopped", false}, {"reason", nullptr}}, {}},
        ExitCase{"TURN_GIT_BASH=1",
                 json{{"event", "exit"}, {"code", 1}, {"stopped", false}, {"reason", "git_bash_missing"}},
                 {}},
        ExitCase{"TURN_DROP_TOOL=1",
                 json{{"event", "exit"}, {"code", nullptr}, {"stopped", false}, {"reason", "unexpected_capabilities"}},
                 "missing_tool"},
        ExitCase{"TURN_SERVER_FAILED=1",
                 json{{"event", "exit"}, {"code", nullptr}, {"stopped", false}, {"reason", "unexpected_capabilities"}},
                 "mcp_server_not_connected"}));

TEST_F(Turns, BlankLinesAreNotRelayedAndLeadingBlanksAreKept) {
  cli("TURN_TOOL=blender_info");
  Events events;
  ASSERT_TRUE(start(request(mint()), deps(), events));
  ASSERT_TRUE(events.wait_exit());
  auto all = events.snapshot();
  ASSERT_GE(all.size(), 2u);
  // The second event still has its two leading spaces: a line is passed on as it came, not
  // trimmed.
  EXPECT_EQ(all[1], (json{{"event", "line"}, {"line", "  indented"}}));
  for (const auto& e : all) {
    if (e["event"] == "line") {
      // No character other than a space would mean a blank line, which must not have been relayed.
      EXPECT_FALSE(e["line"].get<std::string>().find_first_not_of(' ') == std::string::npos);
    }
  }
  EXPECT_EQ(all.back()["code"], 0);
}

TEST_F(Turns, AFloodOfLinesArrivesInOrderBeforeTheExit) {
  cli("TURN_FLOOD=2000");
  Events events;
  ASSERT_TRUE(start(request(mint()), deps(), events));
  ASSERT_TRUE(events.wait_exit());
  int next = 0;
  for (const auto& e : events.snapshot()) {
    if (e["event"] != "line") continue;
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // next check skips.
    json line = json::parse(e["line"].get<std::string>(), nullptr, false);
    if (line.is_object() && line.value("type", "") == "flood") {
      // next is the number expected now, so a gap, a repeat or a swap fails here: after 0 and 1, a
      // 3 is compared with 2.
      EXPECT_EQ(line["n"], next++);
    }
  }
  // Catches a lost tail: if the lines stopped after 1999, every comparison in the loop would still
  // hold.
  EXPECT_EQ(next, 2000);
}

TEST_F(Turns, ALingeringDescendantIsEndedAfterTheCliExits) {
  cli("TURN_DESCENDANT=1");
  Events events;
  ASSERT_TRUE(start(request(mint()), deps(), events));
  // A descendant may outlive the CLI and hold its output open; the exit event must come all the
  // same, with the CLI's own code 0.
  ASSERT_TRUE(events.wait_exit());
  EXPECT_EQ(events.snapshot().back()["code"], 0);
}

TEST_F(Turns, AMessageTheCliNeverReadsEndsTheTurnAfterTheWriteLimit) {
  cli("TURN_HANG=1");
  TurnRequest r = request(mint());
  // 1,048,576 characters stay well below kContentLimit, so the request is accepted and it is the
  // write that gets stuck.
  r.content = std::string(1 << 20, 'x');  // more than a pipe holds
  TurnDeps d = deps();
  // Replaces the default of 30 seconds, so the test need not wait that long.
  d.stdin_limit = 200ms;
  Events events;
  ASSERT_TRUE(start(std::move(r), std::move(d), events));
  ASSERT_TRUE(events.wait_exit());
  // Nobody asked for a stop, so stopped is false, and the reason stays null for this ending too.
  EXPECT_EQ(events.snapshot().back(),
            (json{{"event", "exit"}, {"code", nullptr}, {"stopped", false}, {"reason", nullptr}}));
}

TEST(StartupCheck, RefusalCodesInOrder) {
  const std::vector<std::string> tools{"Skill", "mcp__blender__blender_info"};
  const std::vector<std::string> skills_expected{"quorrel-blender:blender-jewelry"};
  json good{{"tools", tools},
            {"skills", skills_expected},
            {"mcp_servers", json::array({{{"name", "blender"}, {"status", "connected"}}})}};
  EXPECT_EQ(startup_refusal(good, tools, skills_expected), std::nullopt);
  // Runs the check on a copy of the good message with one member changed. A discarded value stands
  // for removing the member, since null would be a value of its own.
  auto with = [&](const char* key, json v) {
    json m = good;
    if (v.is_discarded()) {
      m.erase(key);
    } else {
      m[key] = std::move(v);
    }
    return startup_refusal(m, tools, skills_expected);
  };
  // One entry that is not a string makes the whole list unreadable, which counts as missing rather
  // than as an unexpected tool.
  EXPECT_EQ(with("tools", json::array({"Skill", 1})), "tools_missing");
  EXPECT_EQ(with("tools", json::array({"Skill", "mcp__blender__blender_info", "Bash"})), "unexpected_tool");
  // Two entries are the right number but one tool is repeated, so comparing the lengths would not
  // be enough.
  EXPECT_EQ(with("tools", json::array({"Skill", "Skill"})), "missing_tool");
  EXPECT_EQ(with("skills", json(json::value_t::discarded)), "skills_missing");
  EXPECT_EQ(with("skills", json::array()), "missing_skill");
  EXPECT_EQ(with("mcp_servers", json::object()), "mcp_servers_missing");
  EXPECT_EQ(with("mcp_servers", json::array({{{"name", "other"}, {"status", "connected"}}})), "unexpected_mcp_server");
  // An empty list is readable, unlike the object above, so the complaint is about the server that
  // is not connected.
  EXPECT_EQ(with("mcp_servers", json::array()), "mcp_server_not_connected");
}

TEST(SkillPack, TheCompiledPackPassesItsOwnChecks) {
  const auto* pack = skills::skills();
  ASSERT_NE(pack, nullptr);
  ASSERT_EQ(pack->size(), 13u);
  // The first and last slugs pin the ends of the pack's order.
  EXPECT_EQ(pack->front().slug, "blender-3d-printing");
  EXPECT_EQ(pack->back().slug, "blender-logos-text");
  for (const auto& s : *pack) {
    EXPECT_NE(s.content.find("description: \"Use when"), std::string::npos) << s.slug;
    // Each guide is a full page of its category: constraints, steps and checks of about 2 KB.
    EXPECT_GE(s.content.size(), 1800u) << s.slug;
    EXPECT_LE(s.content.size(), 2600u) << s.slug;
    for (const char* section : {"\n## Constraints\n", "\n## Procedure\n", "\n## Verify\n"}) {
      // The line breaks around each heading make it match as a whole line, not as part of a
      // sentence.
      EXPECT_NE(s.content.find(section), std::string::npos) << s.slug << section;
    }
  }
}

TEST(SkillPack, ABrokenEntryMakesThePackUnusable) {
  // Builds a pack of one entry with the given lines between the two front matter fences.
  auto pack = [](std::string slug, std::string front) {
    return json::array({{{"slug", slug}, {"content", "---\n" + front + "\n---\n# T\n"}}}).dump();
  };
  // An indented line continues the description; the next row shows that the name may be left out.
  EXPECT_TRUE(skills::parse_pack(pack("blender-a", "name: blender-a\ndescription: \"Use when x\"\n  more")));
  EXPECT_TRUE(skills::parse_pack(pack("blender-a", "description: x")));
  // The name equals the slug here, so the capital letter alone is the reason for the refusal.
  EXPECT_FALSE(skills::parse_pack(pack("blender-A", "name: blender-A")));
  EXPECT_FALSE(skills::parse_pack(pack("blender-", "")));
  // 8 characters of prefix and 57 more make a slug of 65, which is too long.
  EXPECT_FALSE(skills::parse_pack(pack("blender-" + std::string(57, 'a'), "")));
  EXPECT_FALSE(skills::parse_pack(pack("blender-a", "name: blender-b")));
  EXPECT_FALSE(skills::parse_pack(pack("blender-a", "version: 1")));
  EXPECT_FALSE(skills::parse_pack(pack("blender-a", "description: run !`ls`")));
  // Written as raw text because a json object holds a member once, so dump() could not produce the
  // repeated slug.
  EXPECT_FALSE(skills::parse_pack(R"([{"slug":"blender-a","slug":"blender-b","content":"---\n---\n"}])"));
  // One entry of the wrong type spoils the list and gives none, while an empty list is a valid
  // answer.
  EXPECT_EQ(skills::names(json{{"tools", json::array({"a", 1})}}, "tools"), std::nullopt);
  EXPECT_EQ(skills::names(json{{"tools", json::array()}}, "tools"), std::vector<std::string>{});
}

}  // namespace
}  // namespace app_lib::core::byo_claude::turn
