/*
 * Checks the command table as plain data, then sends commands from a headless page to a running
 * application and compares the exact answer texts. The fixture points the home and XDG folders at
 * a temporary folder before anything starts; a test then starts a builder, and from there call()
 * carries a command through the page and flattens its answer or refusal into one string. Tests of
 * refused settings writes also look at the file on disk, to show that the refused value did not
 * reach it. The damaged-settings test reads a shared report recorder as well, which can receive
 * reports from other parts of the application at the same time.
 */
#include "src/lib/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "platform/desktop/headless.h"
#include "src/core/state.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib {
namespace {

namespace desktop = platform::desktop;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;
namespace fs = std::filesystem;

TEST(CommandTable, HoldsTheFixedNamesInMatchingOrder) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 215u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& row : table) {
    names.insert(row.name);
    // The comparison counts as 1 or 0, so this adds up the sync rows; 97 of 215 leaves 118 of
    // another kind.
    sync += row.kind == CommandKind::sync;
  }
  // A set drops repeats, so equal counts here mean that no name occurs twice in the table.
  EXPECT_EQ(names.size(), 215u);
  EXPECT_EQ(sync, 97u);
  struct Row {
    std::size_t number;
    std::string_view name;
    CommandKind kind;
  };
  // Row numbers count from one: row 1 is table[0] and row 215 is table[214], the last. The size
  // assertion above keeps these indexes in range. Rows 126 and 127 are neighbours of different
  // kinds, so a shift by one row shows up here.
  for (const Row& r : {Row{1, "join_path", CommandKind::sync}, Row{12, "copy_workspace_media", CommandKind::async},
                       Row{30, "app_token", CommandKind::sync}, Row{32, "install_extensions", CommandKind::async},
                       Row{104, "local_server_port", CommandKind::sync},
                       Row{126, "external_agent_setup_claude_code", CommandKind::async},
                       Row{127, "external_agent_setup_claude_desktop", CommandKind::sync},
                       Row{200, "checkpoints_resolve_bisect", CommandKind::sync},
                       Row{215, "get_previous_app_version", CommandKind::sync}}) {
    EXPECT_EQ(table[r.number - 1].name, r.name);
    EXPECT_EQ(table[r.number - 1].kind, r.kind) << r.name;
  }
}

desktop::Context test_context() {
  auto c = context::make_context();
  EXPECT_TRUE(c) << c.error();
  return *c;
}

class Dispatch : public testing::Test {
 protected:
  // The variables must be set before a runner starts, because the application works out its
  // folders from them. With HOME and XDG_DATA_HOME on the same folder, the tests find the settings
  // at Vesk/settings.json directly under the temporary home, not under its config folder.
  Dispatch() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string());
  }
  // Takes the builder as a parameter so that a test can start something less than the whole
  // application, as StateThatIsNotManaged does. The page can be fetched only from a running app,
  // which is why it is an optional filled in last.
  void start(desktop::Builder builder) {
    auto r = desktop::headless::Runner::start(std::move(builder), test_context());
    ASSERT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }
  void start_app() { start(make_builder()); }

  // The answer's JSON, or its error text prefixed with "error: ".
  std::string call(std::string command, json args = json::object(), desktop::headless::CallOptions options = {}) {
    auto r = page->invoke(std::move(command), std::move(args), std::move(options));
    // std::get throws if the answer holds bytes instead of JSON, so this helper suits commands
    // that answer with JSON.
    const json& body = std::get<json>(r.body);
    // dump() keeps the quotes of a string answer, which is why expectations are written as
    // json(x).dump(). A refusal's text is added without quotes. A successful string therefore
    // begins with a quote and cannot be mistaken for one that begins with "error: ".
    if (r.ok) return body.dump();
    return "error: " + (body.is_string() ? body.get<std::string>() : body.dump());
  }

  // The application's folders, single-instance lock and scheme registration
  // stay inside a temporary home.
  TempDir home;
  EnvOverride env;
  // Members are destroyed in reverse order: the page and the runner go before the environment
  // override and the temporary home that the application uses.
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(Dispatch, ErrorTexts) {
  start_app();
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::optional<desktop::Bytes> raw;
    std::string answer;
  };
  // Names are matched exactly, including case and blanks. The refusal repeats the name as it was
  // sent, so the trailing blank of "app_token " gives two blanks before "not found".
  const Case cases[] = {
      {"unknown", "no_such_command", json::object(), {}, "error: Command no_such_command not found"},
      {"case_differs", "App_token", json::object(), {}, "error: Command App_token not found"},
      {"blank_around", "app_token ", json::object(), {}, "error: Command app_token  not found"},
      {"missing_key",
       "update_app_configuration",
       json::object(),
       {},
       "error: command update_app_configuration missing required key configuration"},
      {"bytes_payload", "update_app_configuration", json::object(), desktop::Bytes{1, 2, 3},
       "error: command update_app_configuration expected a value for key configuration but the IPC call used a bytes "
       "payload"},
      {"undecodable",
       "update_app_configuration",
       {{"configuration", {{"k", 1}}}},
       {},
       "error: invalid args `configuration` for command `update_app_configuration`: missing field `data_folder`"},
  };
  for (const auto& c : cases) {
    desktop::headless::CallOptions options;
    options.raw = c.raw;
    EXPECT_EQ(call(c.command, c.args, options), c.answer) << c.name;
  }
  // A fresh start may write the default settings file; the refused update
  // must not have put its value into it.
  if (std::filesystem::exists(home / "Vesk" / "settings.json")) {
    std::ifstream in(home / "Vesk" / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search includes the quotes, since a bare k would also match the "Vesk" in a stored
    // folder path.
    EXPECT_EQ(text.find("\"k\""), std::string::npos) << text;
  }
}

// A record member the page wrote twice is refused with the strict reader's
// text, though the parsed arguments kept only one of them.
TEST_F(Dispatch, AMemberGivenTwiceFailsWithTheReadersError) {
  start_app();
  struct Case {
    const char* name;
    std::string command;
    // The arguments travel as text because a json object holds one value per key and could not
    // carry the repeat.
    std::string args_text;
    std::string answer;
  };
  // The repeats vary in depth and position: inside a filter in a list, inside options given as an
  // array by position, with another member between them, and with equal values, which are refused
  // just as different ones are.
  const Case cases[] = {
      {"dialog option", "open_dialog", R"({"options":{"multiple":true,"multiple":false}})",
       "error: invalid args `options` for command `open_dialog`: duplicate field `multiple`"},
      {"save dialog option", "save_dialog", R"({"options":{"defaultPath":"/a","defaultPath":"/b"}})",
       "error: invalid args `options` for command `save_dialog`: duplicate field `defaultPath`"},
      {"filter name", "open_dialog",
       R"({"options":{"filters":[{"name":"Images","name":"Pictures","extensions":["png"]}]}})",
       "error: invalid args `options` for command `open_dialog`: duplicate field `name`"},
      {"filter name, array form", "save_dialog",
       R"({"options":[null,null,null,[{"name":"a","extensions":[],"name":"b"}]]})",
       "error: invalid args `options` for command `save_dialog`: duplicate field `name`"},
      {"client verdict", "rarur_process_checkin",
       R"({"processKey":"k","threadKey":"t","clientVerdict":{"retain":true,"retain":false}})",
       "error: invalid args `clientVerdict` for command `rarur_process_checkin`: duplicate field `retain`"},
      {"route invariant signal", "capture_rarur_route_invariant_rejection",
       R"({"input":{"methodClass":"turn_start","modelClass":"active","providerClass":"unexpected",)"
       R"("requestKind":"fresh","requestKind":"fresh"}})",
       "error: invalid args `input` for command `capture_rarur_route_invariant_rejection`: duplicate field "
       "`requestKind`"},
      {"settings folder", "update_app_configuration",
       R"({"configuration":{"data_folder":"/first","theme":"dark","data_folder":"/second"}})",
       "error: invalid args `configuration` for command `update_app_configuration`: duplicate field `data_folder`"},
  };
  for (const auto& c : cases) {
    desktop::headless::CallOptions options;
    options.args_text = c.args_text;
    EXPECT_EQ(call(c.command, json::object(), options), c.answer) << c.name;
  }
  // The refused settings write left the stored folder as it was.
  EXPECT_EQ(call("get_vesk_data_folder_path"), json((home / "Vesk" / "data").string()).dump());
  // No settings file at all also passes: then the refused value was not written either.
  if (std::filesystem::exists(home / "Vesk" / "settings.json")) {
    std::ifstream in(home / "Vesk" / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("/second"), std::string::npos) << text;
  }
}

TEST_F(Dispatch, StateThatIsNotManaged) {
  // This builder has the dispatcher but no managed state, so a known command gets past the name
  // lookup and fails when it asks for its state.
  desktop::Builder builder;
  builder.invoke_handler(dispatch_command);
  start(std::move(builder));
  EXPECT_EQ(call("app_token"),
            "error: state not managed for field `state` on command `app_token`. You must call `.manage()` before using "
            "this command");
}

TEST_F(Dispatch, SettingsCommandsAndTheToken) {
  start_app();
  const std::string data = (home / "Vesk" / "data").string();
  EXPECT_EQ(call("get_app_configurations"), json({{"data_folder", data}}).dump());
  EXPECT_EQ(call("get_vesk_data_folder_path"), json(data).dump());
  EXPECT_EQ(call("get_user_home_path"), json(data).dump());
  EXPECT_EQ(call("default_data_folder_path"), json(data).dump());
  EXPECT_EQ(call("get_configuration_file_path"), json((home / "Vesk" / "settings.json").string()).dump());
  EXPECT_EQ(call("get_vesk_extensions_path"), json(data + "/extensions").dump());

  // A member other than the folder, here "theme", is accepted and written through to the file.
  EXPECT_EQ(call("update_app_configuration", {{"configuration", {{"data_folder", "/elsewhere"}, {"theme", "dark"}}}}),
            "null");
  // The new folder is answered at once, without a restart.
  EXPECT_EQ(call("get_vesk_data_folder_path"), json("/elsewhere").dump());
  std::ifstream in(home / "Vesk" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Exact equality also fixes the layout: compact JSON with no newline at the end.
  EXPECT_EQ(text, R"({"data_folder":"/elsewhere","theme":"dark"})");

  // The answer is quoted JSON text, so it is parsed back before being compared with the token in
  // the application's own state.
  auto token = json::parse(call("app_token"));
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>(), *runner->app().try_state<core::state::AppState>()->app_token);
}

// A settings file that cannot be read or parsed is reported on every read; the
// page still gets a folder: the salvaged one, else the default.
TEST_F(Dispatch, ADamagedSettingsFileIsReportedToThePagesCommand) {
  // The application starts before any file is damaged, since a start may write the settings file
  // itself.
  start_app();
  const std::string data = (home / "Vesk" / "data").string();
  const fs::path settings = home / "Vesk" / "settings.json";
  struct Case {
    const char* name;
    std::string text;  // empty: the settings name is a folder
    std::string code;
    std::string salvaged;
    std::string detail;  // the JSON reader's text, in part
    std::string folder;
  };
  // The column counts from one: in {"data_folder":"/x"} oops the closing brace is character 20,
  // the blank 21 and the stray word begins at 22. In the last case the later of the two folders is
  // salvaged, with its surrounding blanks trimmed, so " /b " becomes "/b".
  const Case cases[] = {
      {"folder", "", "config_read_failed", "false", "Is a directory", data},
      {"invalid_utf8", "{\"data_folder\":\"/\xff\"}", "config_read_failed", "false",
       "stream did not contain valid UTF-8", data},
      {"bare_word", R"({"data_folder":"/x"} oops)", "config_parse_failed", "false", "parse error at line 1, column 22",
       data},
      {"number", R"({"data_folder":5})", "config_parse_failed", "false", "invalid type: integer `5`, expected a string",
       data},
      {"twice", R"({"data_folder":"/a","data_folder":" /b "})", "config_parse_failed", "true",
       "duplicate field `data_folder`", "/b"},
  };
  auto& recorder = fakes::ReportRecorder::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a folder under this name, which a file stream could not open for
    // writing; remove_all takes away a file or a folder alike.
    fs::remove_all(settings);
    if (c.text.empty()) {
      fs::create_directories(settings);
    } else {
      // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
      // the file closed before the command reads it.
      std::ofstream(settings, std::ios::binary) << c.text;
    }
    // Cleared before the call, so that the report this call causes is kept.
    recorder.clear();
    EXPECT_EQ(call("get_vesk_data_folder_path"), json(c.folder).dump());
    // Other parts of the app read the settings on their own while it starts,
    // so a report of an earlier case's file may still arrive here: the read
    // of this one is the report that says what is wrong with it.
    const auto this_file = [&](const fakes::RecordedReport& r) {
      // Context entries arrive as text, as every report's extras do.
      return r.tags.count("area") != 0 && r.tags.at("area") == "app_config" && r.level == "error" &&
             r.message == "handled error: app_config." + c.code &&
             r.extra.value("salvaged_data_folder", std::string()) == c.salvaged &&
             r.tags.count("salvaged_data_folder") == 0 &&
             r.extra.value("detail", std::string()).find(c.detail) != std::string::npos;
    };
    const bool reported = test_support::eventually([&] {
      // Held in a local so that begin and end belong to the same list even if another report
      // arrives meanwhile.
      const auto reports = recorder.reports();
      return std::any_of(reports.begin(), reports.end(), this_file);
    });
    // Gathers the settings reports that did arrive, so that a failure shows what came instead.
    std::string seen;
    for (const auto& r : recorder.reports())
      if (r.tags.count("area") != 0 && r.tags.at("area") == "app_config")
        seen += r.level + " " + r.message + " " + r.extra.dump() + "\n";
    EXPECT_TRUE(reported) << seen;
  }
}

TEST_F(Dispatch, RemotePagesGetNoApplicationCommand) {
  start_app();
  page->navigate("http://example.test/page");
  // The navigation is posted to the loop; wait until calls come from the new page.
  EXPECT_TRUE(test_support::eventually([&] { return call("app_token").find("remote") != std::string::npos; }));
  EXPECT_EQ(call("app_token"), "error: Command app_token is not allowed from a remote page");
  EXPECT_EQ(call("join_path"), "error: Command join_path is not allowed from a remote page");
  // An unknown name is still answered as not found from a remote page, so the name lookup comes
  // before the check of the page's origin.
  EXPECT_EQ(call("no_such_command"), "error: Command no_such_command not found");
  page->navigate("app://localhost/index.html");
  // A granted token begins with a quote, while the remote refusal begins with "error", so this
  // waits until the local page is the one calling.
  EXPECT_TRUE(test_support::eventually([&] { return !call("app_token").starts_with("error"); }));
  EXPECT_FALSE(call("app_token").starts_with("error"));
}

}  // namespace
}  // namespace app_lib
