#include "plugins/shell/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/desktop/acl.h"
#include "platform/desktop/headless.h"
#include "tests/support/env_override.h"

namespace plugins::shell {
namespace {

using nlohmann::json;

// Only "$RESOURCE" names a folder, "/res".
const BaseDirectories kResourceOnly = [](std::string_view variable) -> std::optional<std::filesystem::path> {
  if (variable == "$RESOURCE") return "/res";
  return std::nullopt;
};

ScopeEntry entry(const json& value) {
  auto e = convert_entry(value, kResourceOnly);
  EXPECT_TRUE(e) << e.error();
  return *e;
}

struct PrepareCase {
  const char* name;
  json entry;
  ExecuteArgs args;
  std::expected<std::vector<std::string>, std::string> want;
};

TEST(ShellScope, PrepareFollowsTheArgumentRule) {
  using V = std::vector<std::string>;
  const json digits = {{"validator", "\\d+"}};
  const PrepareCase cases[] = {
      {"no args rule takes no arguments", {{"name", "p"}, {"cmd", "p"}}, V{"x"}, V{}},
      {"no args rule refuses one string",
       {{"name", "p"}, {"cmd", "p"}},
       std::string("x"),
       std::unexpected("Scoped command p received arguments in an unexpected format")},
      {"any passes a list with an empty middle",
       {{"name", "p"}, {"cmd", "p"}, {"args", true}},
       V{"a", "", "c"},
       V{"a", "", "c"}},
      {"any passes one empty string", {{"name", "p"}, {"cmd", "p"}, {"args", true}}, std::string(""), V{""}},
      {"fixed then validator",
       {{"name", "p"}, {"cmd", "p"}, {"args", {"-c", {{"validator", "^\\d+$"}}}}},
       V{"ignored", "42", "dropped"},
       V{"-c", "42"}},
      {"validator missing",
       {{"name", "p"}, {"cmd", "p"}, {"args", {"-c", {{"validator", "^\\d+$"}}}}},
       V{"x"},
       std::unexpected(
           "Scoped command argument at position 1 must match regex validation ^^\\d+$$ but it was not found")},
      {"validator fails",
       {{"name", "p"}, {"cmd", "p"}, {"args", {"-c", {{"validator", "^\\d+$"}}}}},
       V{"x", "a1"},
       std::unexpected("Scoped command argument at position 1 was found, but failed regex validation ^^\\d+$$")},
      {"anchored refuses a letter first",
       {{"name", "p"}, {"cmd", "p"}, {"args", {digits}}},
       V{"a1"},
       std::unexpected("Scoped command argument at position 0 was found, but failed regex validation ^\\d+$")},
      {"raw accepts a digit anywhere",
       {{"name", "p"}, {"cmd", "p"}, {"args", {{{"validator", "\\d+"}, {"raw", true}}}}},
       V{"a1"},
       V{"a1"}},
      {"a trailing line break never passes $",
       {{"name", "p"}, {"cmd", "p"}, {"args", {digits}}},
       V{"12\n"},
       std::unexpected("Scoped command argument at position 0 was found, but failed regex validation ^\\d+$")},
      {"fixed texts with no request",
       {{"name", "p"}, {"cmd", "p"}, {"args", {"--version"}}},
       std::nullopt,
       V{"--version"}},
  };
  for (const auto& c : cases) {
    auto got = prepare({entry(c.entry)}, {}, "p", c.args);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->args, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
}

TEST(ShellScope, FirstEntryDecidesAndDenyWins) {
  auto first = entry({{"name", "p"}, {"cmd", "one"}, {"args", false}});
  auto second = entry({{"name", "p"}, {"cmd", "two"}, {"args", true}});
  auto got = prepare({first, second}, {}, "p", std::string("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Scoped command p received arguments in an unexpected format");
  auto denied = prepare({second}, {entry({{"name", "p"}, {"cmd", "x"}})}, "p", std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Scoped command p not found");
  EXPECT_EQ(prepare({second}, {}, "q", std::nullopt).error(), "Scoped command q not found");
}

TEST(ShellScope, ConversionRefusals) {
  EXPECT_EQ(convert_entry({{"name", "p"}}, kResourceOnly).error(), "The shell scope `command` value is required.");
  for (const json& args : {json("x"), json::array({1}), json::array({{{"validator", "a"}, {"other", 1}}})}) {
    EXPECT_EQ(convert_entry({{"name", "p"}, {"cmd", "p"}, {"args", args}}, kResourceOnly).error(),
              "data did not match any variant of untagged enum ShellAllowedArgs")
        << args;
  }
  EXPECT_TRUE(convert_entry({{"name", "p"}, {"sidecar", true}}, kResourceOnly));
  EXPECT_EQ(convert_entry(json::array({"p"}), kResourceOnly).error(),
            "invalid length 1, expected struct EntryRaw with 4 elements");
  EXPECT_EQ(convert_entry(json::array({"p", "p", true, false, 1}), kResourceOnly).error(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(convert_entry(7, kResourceOnly).error(), "invalid type: number, expected struct EntryRaw");
  auto bad = convert_entry({{"name", "p"}, {"cmd", "p"}, {"args", {{{"validator", "("}}}}}, kResourceOnly);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid regex ^($: ")) << bad.error();
}

// The configuration's own text decides whether a key was given twice: the
// parsed value has kept only the last one.
TEST(ShellScope, AKeyWrittenTwiceIsRefused) {
  struct Case {
    const char* name;
    const char* text;
    std::expected<void, std::string> want;
  } cases[] = {
      {"once each", R"({"name":"ls","cmd":"/bin/ls","args":["-l",{"validator":"\\w+","raw":true}]})", {}},
      {"name twice", R"({"name":"ls","cmd":"/bin/ls","name":"rm"})", std::unexpected("duplicate field `name`")},
      {"cmd twice", R"({"cmd":"/bin/ls","name":"ls","cmd":"/bin/rm"})", std::unexpected("duplicate field `cmd`")},
      {"args twice", R"({"name":"ls","cmd":"/bin/ls","args":false,"args":true})",
       std::unexpected("duplicate field `args`")},
      {"sidecar twice", R"({"name":"ls","sidecar":true,"sidecar":false,"cmd":"/bin/ls"})",
       std::unexpected("duplicate field `sidecar`")},
      {"validator twice", R"({"name":"ls","cmd":"/bin/ls","args":[{"validator":"x","validator":".*"}]})",
       std::unexpected("data did not match any variant of untagged enum ShellAllowedArgs")},
      {"array form, validator twice", R"(["ls","/bin/ls",[{"raw":true,"raw":false,"validator":"x"}]])",
       std::unexpected("data did not match any variant of untagged enum ShellAllowedArgs")},
      // A key the entry does not read may stand twice, as it may stand at all.
      {"other key twice", R"({"name":"ls","cmd":"/bin/ls","note":1,"note":2})", {}},
  };
  for (const auto& c : cases) {
    auto converted = convert_entry(json::parse(c.text), kResourceOnly, c.text);
    if (c.want) {
      EXPECT_TRUE(converted) << c.name << ": " << converted.error();
    } else {
      ASSERT_FALSE(converted) << c.name;
      EXPECT_EQ(converted.error(), c.want.error()) << c.name;
    }
    // Built in code there is no text, and nothing to refuse.
    EXPECT_TRUE(convert_entry(json::parse(c.text), kResourceOnly)) << c.name;
  }
}

// An entry written as an array: name, cmd, then args and sidecar when given.
TEST(ShellScope, ArrayEntriesReadAsTheirObjectForm) {
  const ScopeEntry two = entry(json::array({"ls", "/bin/ls"}));
  EXPECT_EQ(two.name, "ls");
  EXPECT_EQ(two.program, "/bin/ls");
  ASSERT_TRUE(two.args);
  EXPECT_TRUE(two.args->empty());
  EXPECT_FALSE(two.sidecar);
  const ScopeEntry three = entry(json::array({"echo", "/bin/echo", json::array({"-n", {{"validator", "\\d+"}}})}));
  auto prepared = prepare({three}, {}, "echo", std::vector<std::string>{"x", "42"});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->program, "/bin/echo");
  EXPECT_EQ(prepared->args, (std::vector<std::string>{"-n", "42"}));
  const ScopeEntry four = entry(json::array({"tool", nullptr, true, true}));
  EXPECT_TRUE(four.sidecar);
  EXPECT_FALSE(four.args);
}

TEST(ShellScope, ResourceVariableResolvesWithoutParentSteps) {
  auto e = entry({{"name", "a"}, {"cmd", "$RESOURCE/resources/../bin/rarur"}});
  EXPECT_EQ(e.program, std::filesystem::path("/res/resources/bin/rarur"));
}

// A first component naming any path variable starts the program at its folder;
// anything else, or a variable whose folder is unknown, stays as written.
TEST(ShellScope, EveryPathVariableResolvesAsTheFirstComponentOnly) {
  const BaseDirectories dirs = [](std::string_view variable) -> std::optional<std::filesystem::path> {
    if (variable == "$RESOURCE") return "/res";
    if (variable == "$APPDATA") return "/data/app";
    if (variable == "$HOME") return "/home/u";
    return std::nullopt;
  };
  struct Row {
    const char* cmd;
    const char* program;
  };
  const Row rows[] = {
      {"$APPDATA/bin/../tool", "/data/app/bin/tool"},
      {"$HOME/.local/bin/x", "/home/u/.local/bin/x"},
      {"$RESOURCE", "/res"},
      {"$APPLOG/x", "$APPLOG/x"},      // a variable whose folder is unknown
      {"$NOSUCH/x", "$NOSUCH/x"},      // no variable of the framework
      {"bin/$HOME/x", "bin/$HOME/x"},  // not the first component
      {"$HOMEX/y", "$HOMEX/y"},        // a longer name is another name
      {"/usr/bin/../bin/env", "/usr/bin/../bin/env"},
  };
  for (const Row& row : rows) {
    auto e = convert_entry({{"name", "a"}, {"cmd", row.cmd}}, dirs);
    ASSERT_TRUE(e) << row.cmd << ": " << e.error();
    EXPECT_EQ(e->program, std::filesystem::path(row.program)) << row.cmd;
  }
}

TEST(ShellScope, PkillTargetOnlyForTheExactForm) {
  EXPECT_EQ(pkill_target("sh", {"-c", "pkill -P 123"}), 123U);
  EXPECT_EQ(pkill_target("sh", {"-c", "pkill -P 1 2>/dev/null"}), 1U);
  EXPECT_EQ(pkill_target("sh", {"-c", "echo"}), std::nullopt);
  EXPECT_EQ(pkill_target("taskkill", {"/F", "/T", "/PID", "1"}), std::nullopt);
  EXPECT_EQ(pkill_target("sh", {"-c", "pkill -P 99999999999999999999"}), 0U);
}

TEST(ShellScope, ExecuteArgsForms) {
  EXPECT_EQ(*read_execute_args(nullptr), ExecuteArgs{});
  EXPECT_EQ(*read_execute_args("x"), ExecuteArgs{std::string("x")});
  const ExecuteArgs list{std::vector<std::string>{"a", "b"}};
  EXPECT_EQ(*read_execute_args(json::array({"a", "b"})), list);
  for (const json& bad : {json(1), json(true), json::object(), json::array({1})}) {
    EXPECT_EQ(read_execute_args(bad).error(), "data did not match any variant of untagged enum ExecuteArgs") << bad;
  }
}

TEST(ShellScope, PathIsSearchedInTheChildsEnvironment) {
  EXPECT_EQ(search_path("sh", {"PATH=/nonexistent:/bin"}), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(search_path("sh", {"HOME=/"}), std::filesystem::path("sh"));
  EXPECT_EQ(search_path("/x/sh", {"PATH=/bin"}), std::filesystem::path("/x/sh"));
}

}  // namespace
}  // namespace plugins::shell

namespace plugins::shell {
namespace {

TEST(ShellOpen, OnlyLinksOfThePatternReachTheOpener) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*open_command("https://example.com/a b", std::nullopt), (V{"xdg-open", "https://example.com/a b"}));
  EXPECT_EQ(*open_command("mailto:me@example.com", std::string("Firefox")), (V{"firefox", "mailto:me@example.com"}));
  EXPECT_EQ(*open_command("tel:12345", std::string("gio")), (V{"gio", "open", "tel:12345"}));
  const std::string refused = "Scoped command argument at position 0 was found, but failed regex validation " +
                              std::string(default_open_pattern());
  for (const char* path :
       {"file:///etc/passwd", "-x https://a.b", "https://", "http://-x", "javascript:alert(1)", "HTTPS://a.b"}) {
    auto got = open_command(path, std::nullopt);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), refused) << path;
  }
  EXPECT_EQ(open_command("https://a.b", std::string("Netscape")).error(), "unknown program Netscape");
}

TEST(ShellOpen, TheConfigurationSetsThePattern) {
  const std::string dflt(default_open_pattern());
  struct Case {
    const char* name;
    json config;
    std::expected<std::optional<std::string>, std::string> want;
  } cases[] = {
      {"no entry", nullptr, dflt},
      {"open unset", json::object(), dflt},
      {"open null", {{"open", nullptr}}, dflt},
      {"open true", {{"open", true}}, dflt},
      {"open false", {{"open", false}}, std::optional<std::string>{}},
      {"a pattern", {{"open", "https://docs\\.example\\.com/.*"}}, "^https://docs\\.example\\.com/.*$"},
      {"array of one", json::array({false}), std::optional<std::string>{}},
      {"empty array", json::array(), dflt},
      {"array of two", json::array({true, true}),
       std::unexpected("invalid length 2, expected fewer elements in array")},
      {"a number",
       {{"open", 1}},
       std::unexpected("data did not match any variant of untagged enum ShellAllowlistOpen")},
      {"an object",
       {{"open", json::object()}},
       std::unexpected("data did not match any variant of untagged enum ShellAllowlistOpen")},
      {"another key", {{"scope", true}}, std::unexpected("unknown field `scope`, expected `open`")},
      {"a string entry", "open", std::unexpected("invalid type: string, expected struct Config")},
  };
  for (const auto& c : cases) EXPECT_EQ(open_pattern_from_config(c.config), c.want) << c.name;
}

TEST(ShellOpen, OpenWrittenTwiceInTheConfigurationIsRefused) {
  const std::string twice = R"({"store":{"a":1},"shell":{"open":true,"open":false}})";
  EXPECT_EQ(open_pattern_from_config(json::parse(twice)["shell"], twice),
            std::unexpected(std::string("duplicate field `open`")));
  // Once per entry is fine, also when another plugin's entry has its own "open".
  const std::string once = R"({"other":{"open":1,"open":2},"shell":{"open":false}})";
  auto pattern = open_pattern_from_config(json::parse(once)["shell"], once);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_FALSE(*pattern);
}

TEST(ShellOpen, CustomPatternsMatchTheWholeLinkAndFalseRefusesAll) {
  auto custom = make_open_scope(*open_pattern_from_config({{"open", "https://docs\\.example\\.com/\\w+"}}));
  ASSERT_TRUE(custom);
  EXPECT_TRUE(open_command(*custom, "https://docs.example.com/page", std::nullopt));
  auto anything = make_open_scope(*open_pattern_from_config({{"open", ".*"}}));
  ASSERT_TRUE(anything);
  EXPECT_TRUE(open_command(*anything, "notes.txt", std::nullopt));
  EXPECT_FALSE(open_command(*anything, "--help", std::nullopt));
  for (const char* path : {"xhttps://docs.example.com/page", "https://docs.example.com/page/more",
                           "https://docs.example.com/page\n", "https://example.com/page"}) {
    auto got = open_command(*custom, path, std::nullopt);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(),
              "Scoped command argument at position 0 was found, but failed regex validation "
              "^https://docs\\.example\\.com/\\w+$")
        << path;
  }
  auto off = make_open_scope(std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(open_command(*off, "https://example.com/page", std::nullopt).error(),
            "Scoped command argument at position 0 was found, but failed regex validation \\w^");
  auto broken = make_open_scope(std::string("^($"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("invalid regex ^($: ")) << broken.error();
}

}  // namespace
}  // namespace plugins::shell

namespace plugins::shell {
namespace {

TEST(ShellLines, ReadsSplitAtLineFeedFirst) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V reads;
    V want;
  } cases[] = {
      {"CR LF then LF in one read", {"a\r\nb\n"}, {"a\r\n", "b\n"}},
      {"CR before a later LF is one line", {"a\rb\n"}, {"a\rb\n"}},
      {"CR ending a read", {"a\r", "b\n"}, {"a\r", "b\n"}},
      {"LF alone after such a CR", {"a\r", "\n"}, {"a\r", "\n"}},
      {"no terminator before the end", {"a"}, {"a"}},
      {"no output", {}, {}},
      {"a line over several reads", {"ab", "c", "d\nx"}, {"abcd\n", "x"}},
  };
  for (const auto& c : cases) {
    LineSplitter lines;
    V got;
    for (const auto& r : c.reads) {
      for (auto& l : lines.feed(r)) got.push_back(std::move(l));
    }
    if (auto rest = lines.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(lines.cut_a_line()) << c.name;
  }
}

// A child that never ends a line cannot grow one without bound: past 1 MiB
// the line goes out in pieces, text ones cut between UTF-8 characters.
TEST(ShellLines, LinesOverTheCapArriveInPieces) {
  using V = std::vector<std::string>;
  constexpr std::size_t kCap = kMaxLineBytes;
  const std::string a(kCap, 'a');
  struct Case {
    const char* name;
    LineCut cut;
    std::string output;  // fed in reads of 8,192 bytes, as the pipe reader reads
    V want;
    bool cut_a_line;
  };
  const std::string e_acute = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"a line of exactly the cap", LineCut::utf8_text, a.substr(1) + "\n", {a.substr(1) + "\n"}, false},
      {"one byte over: the line end alone", LineCut::utf8_text, a + "\n", {a, "\n"}, true},
      {"no line end at all", LineCut::bytes, a + a + "tail", {a, a, "tail"}, true},
      {"a lone carriage return after the cap", LineCut::bytes, a + "bc\rd", {a, "bc\r", "d"}, true},
      {"text: a two-byte character at the cut moves to the next piece",
       LineCut::utf8_text,
       a.substr(1) + e_acute + "b\n",
       {a.substr(1), e_acute + "b\n"},
       true},
      {"text: a four-byte character at the cut",
       LineCut::utf8_text,
       a.substr(2) + smile + "\n",
       {a.substr(2), smile + "\n"},
       true},
      {"bytes: cut where the cap falls",
       LineCut::bytes,
       a.substr(1) + e_acute + "b\n",
       {a.substr(1) + "\xC3",
        "\xA9"
        "b\n"},
       true},
      {"text that is not UTF-8 is cut where the cap falls",
       LineCut::utf8_text,
       std::string(kCap + 4, '\x80'),
       {std::string(kCap, '\x80'), std::string(4, '\x80')},
       true},
  };
  for (const auto& c : cases) {
    LineSplitter lines(c.cut);
    V got;
    for (std::size_t at = 0; at < c.output.size(); at += 8192) {
      for (auto& l : lines.feed(std::string_view(c.output).substr(at, 8192))) got.push_back(std::move(l));
    }
    if (auto rest = lines.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(lines.cut_a_line(), c.cut_a_line) << c.name;
  }
}

// The plugin as a page calls it: every command writes its "Creating sidecar"
// debug line; a spawned child's endless lines reach the page in pieces of at
// most 1 MiB, each still valid text, and the child is warned about once.
TEST(ShellPlugin, LongLinesReachThePageInPiecesWithOneWarningPerChild) {
  namespace desktop = platform::desktop;
  std::mutex mu;
  std::vector<std::string> warnings, debug_lines;
  ShellOptions options{.base_directory = {},
                       .is_own_process = {},
                       .warn =
                           [&](std::string_view m) {
                             std::lock_guard lock(mu);
                             warnings.emplace_back(m);
                           },
                       .debug =
                           [&](std::string_view m) {
                             std::lock_guard lock(mu);
                             debug_lines.emplace_back(m);
                           }};
  desktop::PermissionTableData acl;
  for (const char* command : {"plugin:shell|spawn", "plugin:shell|execute"})
    acl.allowed[command] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = 1}};
  acl.command_scopes[1].allow = {json{{"name", "sh"}, {"cmd", "/bin/sh"}, {"args", true}}};
  desktop::Context ctx;
  ctx.config.identifier = "com.example.shell";
  ctx.config.windows = {desktop::WindowConfig{}};
  ctx.acl = desktop::PermissionTable::compile(acl).value();
  desktop::Builder builder;
  builder.plugin(make_shell_plugin(std::move(options)));
  auto runner = desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value();
  auto page = desktop::headless::page(runner->app(), "main").value();

  // Standard output: 2,200,000 bytes without a line end; standard error: one
  // byte short of 1 MiB, then a two-byte character and a line end.
  const std::string script =
      "head -c 2200000 /dev/zero | tr '\\0' x; "
      "{ head -c 1048575 /dev/zero | tr '\\0' y; printf '\\303\\251\\n'; } >&2";
  auto spawned = page.invoke("plugin:shell|spawn", {{"program", "sh"},
                                                    {"args", {"-c", script}},
                                                    {"onEvent", desktop::channel_reference(1)},
                                                    {"options", json::object()}});
  ASSERT_TRUE(spawned.ok) << std::get<json>(spawned.body);
  ASSERT_TRUE(page.wait_for_channel_messages(1, 6, std::chrono::seconds(60)));
  std::vector<std::string> out, err;
  json end;
  for (const json& m : page.channel_messages(1)) {
    if (m["event"] == "Stdout") out.push_back(m["payload"].get<std::string>());
    if (m["event"] == "Stderr") err.push_back(m["payload"].get<std::string>());
    if (m["event"] == "Terminated") end = m["payload"];
    EXPECT_NE(m["event"], "Error") << m;
  }
  EXPECT_EQ(out, (std::vector<std::string>{std::string(kMaxLineBytes, 'x'), std::string(kMaxLineBytes, 'x'),
                                           std::string(2200000 - 2 * kMaxLineBytes, 'x')}));
  EXPECT_EQ(err, (std::vector<std::string>{std::string(kMaxLineBytes - 1, 'y'), "\xC3\xA9\n"}));
  EXPECT_EQ(end, json({{"code", 0}, {"signal", nullptr}}));

  auto executed =
      page.invoke("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "exit 0"}}, {"options", json::object()}});
  ASSERT_TRUE(executed.ok) << std::get<json>(executed.body);
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "child " + std::to_string(std::get<json>(spawned.body).get<std::uint32_t>()) +
                             " wrote a line longer than 1048576 bytes: it is delivered as several lines");
  EXPECT_EQ(debug_lines, (std::vector<std::string>{"Creating sidecar /bin/sh", "Creating sidecar /bin/sh"}));
}

// A command that inherits our environment (it names variables of its own)
// gets everything but the program's secrets, and its own variables win.
TEST(ShellPlugin, ACommandInheritsOurEnvironmentWithoutTheProgramsSecrets) {
  namespace desktop = platform::desktop;
  test_support::EnvOverride env;
  env.set("QUORREL_UPDATER_SIGNING_KEY", "signing-key-of-ours")
      .set("QUORREL_OTLP_INGEST_TOKEN", "ingest-token-of-ours")
      .set("USER_SETTING", "kept");
  desktop::PermissionTableData acl;
  acl.allowed["plugin:shell|execute"] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = 1}};
  acl.command_scopes[1].allow = {json{{"name", "env"}, {"cmd", "/usr/bin/env"}, {"args", true}}};
  desktop::Context ctx;
  ctx.config.identifier = "com.example.shell";
  ctx.config.windows = {desktop::WindowConfig{}};
  ctx.acl = desktop::PermissionTable::compile(acl).value();
  desktop::Builder builder;
  builder.plugin(make_shell_plugin(ShellOptions{}));
  auto runner = desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value();
  auto page = desktop::headless::page(runner->app(), "main").value();
  auto executed = page.invoke("plugin:shell|execute",
                              {{"program", "env"}, {"args", json::array()}, {"options", {{"env", {{"OWN", "1"}}}}}});
  ASSERT_TRUE(executed.ok) << std::get<json>(executed.body);
  const json result = std::get<json>(executed.body);
  ASSERT_EQ(result["code"], 0) << result;
  const std::string out = result["stdout"].get<std::string>();
  EXPECT_NE(out.find("USER_SETTING=kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("OWN=1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("-of-ours"), std::string::npos) << out;
  EXPECT_EQ(out.find("QUORREL_UPDATER_SIGNING_KEY"), std::string::npos) << out;
}

}  // namespace
}  // namespace plugins::shell

namespace plugins::shell {
namespace {

// A page that may execute and spawn "env" (any arguments) and nothing else.
struct EnvPage {
  EnvPage() {
    namespace desktop = platform::desktop;
    desktop::PermissionTableData acl;
    for (const char* command : {"plugin:shell|spawn", "plugin:shell|execute"})
      acl.allowed[command] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = 1}};
    acl.command_scopes[1].allow = {json{{"name", "env"}, {"cmd", "/usr/bin/env"}, {"args", true}}};
    desktop::Context ctx;
    ctx.config.identifier = "com.example.shell";
    ctx.config.windows = {desktop::WindowConfig{}};
    ctx.acl = desktop::PermissionTable::compile(acl).value();
    desktop::Builder builder;
    builder.plugin(make_shell_plugin(ShellOptions{}));
    runner = desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value();
  }
  platform::desktop::headless::Page page() { return platform::desktop::headless::page(runner->app(), "main").value(); }
  std::unique_ptr<platform::desktop::headless::Runner> runner;
};

// The arguments of "spawn" are the framework's to check, each in its turn,
// before the scope sees the program; so a program the scope refuses still
// answers the argument error of a malformed or missing channel.
TEST(ShellPlugin, SpawnChecksItsArgumentsBeforeTheScope) {
  struct Case {
    const char* name;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {"malformed channel, refused program",
       {{"program", "bash"}, {"args", nullptr}, {"onEvent", "nope"}, {"options", json::object()}},
       "invalid args `onEvent` for command `plugin:shell|spawn`: invalid channel value"},
      {"missing channel, refused program",
       {{"program", "bash"}, {"args", nullptr}, {"options", json::object()}},
       "command plugin:shell|spawn missing required key onEvent"},
      {"malformed channel before missing options",
       {{"program", "env"}, {"args", nullptr}, {"onEvent", 7}},
       "invalid args `onEvent` for command `plugin:shell|spawn`: invalid channel value"},
      {"refused program with a well-formed channel",
       {{"program", "bash"},
        {"args", nullptr},
        {"onEvent", platform::desktop::channel_reference(1)},
        {"options", json::object()}},
       "program not allowed on the configured shell scope: bash"},
  };
  EnvPage env;
  auto page = env.page();
  for (const auto& c : cases) {
    auto answer = page.invoke("plugin:shell|spawn", c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(std::get<json>(answer.body), json(c.want)) << c.name;
  }
}

// "options" may be an array of its six values in field order: sidecar, cwd,
// clearEnv, preserveEnv, env, encoding.
TEST(ShellPlugin, OptionsAsAnArrayOfTheirSixValues) {
  test_support::EnvOverride override;
  override.set("SHELL_TEST_KEPT", "kept");
  EnvPage env;
  auto page = env.page();
  auto execute = [&](json options) {
    return page.invoke("plugin:shell|execute", {{"program", "env"}, {"args", json::array()}, {"options", options}});
  };

  auto cleared = execute(json::array({false, "/", true, json::array({"PATH"}), {{"OWN", "1"}}, "raw"}));
  ASSERT_TRUE(cleared.ok) << std::get<json>(cleared.body);
  json result = std::get<json>(cleared.body);
  std::string out;
  for (const auto& b : result["stdout"]) out += static_cast<char>(b.get<int>());
  EXPECT_EQ(result["code"], 0) << result;
  // Only PATH from our environment, then the array's own variable.
  EXPECT_EQ(out, "OWN=1\nPATH=" + std::string(std::getenv("PATH")) + "\n");

  auto inherited = execute(json::array({false, nullptr, false, json::array(), json::object(), nullptr}));
  ASSERT_TRUE(inherited.ok) << std::get<json>(inherited.body);
  EXPECT_NE(std::get<json>(inherited.body)["stdout"].get<std::string>().find("SHELL_TEST_KEPT=kept\n"),
            std::string::npos);

  struct Refused {
    const char* name;
    json options;
    std::string reason;
  };
  const Refused refused[] = {
      {"five values", json::array({false, nullptr, false, json::array(), nullptr}),
       "invalid length 5, expected struct CommandOptions with 6 elements"},
      {"null sidecar", json::array({nullptr, nullptr, false, json::array(), nullptr, nullptr}),
       "invalid type: null for \"sidecar\", expected a boolean"},
      {"a string", "raw", "invalid type: string, expected struct CommandOptions"},
  };
  for (const auto& r : refused) {
    auto answer = execute(r.options);
    EXPECT_FALSE(answer.ok) << r.name;
    EXPECT_EQ(std::get<json>(answer.body),
              json("invalid args `options` for command `plugin:shell|execute`: " + r.reason))
        << r.name;
  }
}

}  // namespace
}  // namespace plugins::shell

namespace plugins::shell {
namespace {

// With "open" switched off by the configuration every link is refused, and
// each call leaves a warning of the allow-list, not of the commands.
TEST(ShellPlugin, OpenSwitchedOffRefusesEveryLinkAndWarnsEachTime) {
  namespace desktop = platform::desktop;
  std::mutex mu;
  std::vector<std::string> warnings, scope_warnings;
  ShellOptions options;
  options.warn = [&](std::string_view m) {
    std::lock_guard lock(mu);
    warnings.emplace_back(m);
  };
  options.scope_warn = [&](std::string_view m) {
    std::lock_guard lock(mu);
    scope_warnings.emplace_back(m);
  };
  desktop::PermissionTableData acl;
  acl.allowed["plugin:shell|open"] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = {}}};
  desktop::Context ctx;
  ctx.config.identifier = "com.example.shell";
  ctx.config.windows = {desktop::WindowConfig{}};
  ctx.config.plugins = {{"shell", {{"open", false}}}};
  ctx.acl = desktop::PermissionTable::compile(acl).value();
  desktop::Builder builder;
  builder.plugin(make_shell_plugin(std::move(options)));
  auto runner = desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value();
  auto page = desktop::headless::page(runner->app(), "main").value();
  for (const char* link : {"https://example.com/a", "mailto:someone"}) {
    auto answer = page.invoke("plugin:shell|open", {{"path", link}});
    EXPECT_FALSE(answer.ok) << link;
    EXPECT_EQ(std::get<json>(answer.body),
              json("Scoped command argument at position 0 was found, but failed regex validation \\w^"))
        << link;
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(scope_warnings.size(), 2u);
  for (const auto& w : scope_warnings) {
    EXPECT_TRUE(w.starts_with("open() command called but the plugin configuration denies calls from JavaScript")) << w;
  }
}

}  // namespace
}  // namespace plugins::shell
