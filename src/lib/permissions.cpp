/*
 * Builds the permission table as plain data and compiles it into the access control object of the
 * application. Helper functions expand short command names into full ones, and a writer appends
 * one access entry per grant to the command's list, in call order. permission_table_data runs the
 * grants window by window, then fills in the scope values that the entries refer to by numeric id.
 * permission_table compiles that data for the current build and turns a compile error into a
 * message. Entry order and duplicate entries are part of the result, and the tests check both.
 */
#include "src/lib/permissions.h"

#include <fmt/format.h>

#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/lib/context.h"

namespace app_lib::permissions {

namespace {

namespace desktop = platform::desktop;
using nlohmann::json;

// Prefixes each short command name with its plugin, so names("log", {"log"}) yields the single
// string "plugin:log|log". These strings are the keys of the allowed map, so a misspelt name makes
// a new key instead of an error.
std::vector<std::string> names(std::string_view plugin, std::initializer_list<std::string_view> commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  for (auto c : commands) out.push_back(fmt::format("plugin:{}|{}", plugin, c));
  return out;
}

// Takes the second list by value so that the temporaries from names() can have their strings
// moved, not copied, into the first.
void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The framework's built-in plugins and its log plugin: every window with a
// capability gets these.
std::vector<std::string> group_a() {
  // 97 commands in all. The main window and the three secondary windows walk this same list, so a
  // name added here reaches four windows.
  std::vector<std::string> out;
  append(out, names("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                            "supports_multiple_windows", "version", "desktop_version"}));
  append(out, names("event", {"emit", "emit_to", "listen", "unlisten"}));
  append(out, names("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  append(out, names("log", {"log"}));
  append(out, names("menu", {"append",
                             "create_default",
                             "get",
                             "insert",
                             "is_checked",
                             "is_enabled",
                             "items",
                             "new",
                             "popup",
                             "prepend",
                             "remove",
                             "remove_at",
                             "set_accelerator",
                             "set_as_app_menu",
                             "set_as_help_menu_for_nsapp",
                             "set_as_window_menu",
                             "set_as_windows_menu_for_nsapp",
                             "set_checked",
                             "set_enabled",
                             "set_icon",
                             "set_text",
                             "text"}));
  append(out, names("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                             "resolve_directory"}));
  append(out, names("resources", {"close"}));
  append(out, names("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  append(out, names("webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                                "webview_position", "webview_size"}));
  append(out, names("window", {"activity_name",
                               "available_monitors",
                               "current_monitor",
                               "cursor_position",
                               "get_all_windows",
                               "inner_position",
                               "inner_size",
                               "internal_toggle_maximize",
                               "is_always_on_top",
                               "is_closable",
                               "is_decorated",
                               "is_enabled",
                               "is_focused",
                               "is_fullscreen",
                               "is_maximizable",
                               "is_maximized",
                               "is_minimizable",
                               "is_minimized",
                               "is_resizable",
                               "is_visible",
                               "monitor_from_point",
                               "outer_position",
                               "outer_size",
                               "primary_monitor",
                               "scale_factor",
                               "scene_identifier",
                               "set_focus",
                               "set_theme",
                               "start_dragging",
                               "theme",
                               "title"}));
  return out;
}

// Granted twice to each secondary window: two identical entries stand.
bool doubled_for_secondary(std::string_view name) {
  // All three names are also in group_a, and the caller adds the second copy itself. The main
  // window does not use this function.
  return name == "plugin:event|listen" || name == "plugin:webview|get_all_webviews" ||
         name == "plugin:window|get_all_windows";
}

// Group B without the HTTP plugin, whose four commands carry scopes.
std::vector<std::string> group_b_plain() {
  std::vector<std::string> out = names("deep-link", {"get_current"});
  append(out, names("hardware", {"get_system_info", "get_system_usage"}));
  return out;
}

// The order of the four names is a contract with the scope ids: callers add the index to the first
// id of a window. "fetch_send" has index 3 and so gets 3 + 3 = 6 in the main window and 10 + 3 =
// 13 in the system monitor. Reordering the names would shift those pairs.
const std::vector<std::string>& http_commands() {
  // Built on the first call only. Later calls return the same list, so the loops may call this
  // function in their condition and body.
  static auto& v = *platform::lifetime::keep_until_exit<const std::vector<std::string>>(
      names("http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}));
  return v;
}

// Group C: the main window only; these are the ones granted once, unscoped.
std::vector<std::string> group_c_plain() {
  // 34 commands. Those of the main window that need a scope or stand more than once are granted by
  // hand in permission_table_data.
  std::vector<std::string> out = names("app", {"set_app_theme"});
  append(out, names("opener", {"reveal_item_in_dir"}));
  append(out, names("os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}));
  append(out, names("rag", {"parse_document"}));
  append(out, names("shell", {"kill", "open", "stdin_write"}));
  append(out, names("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                              "reload", "reset", "save", "set", "values"}));
  append(out, names("updater", {"download", "download_and_install", "install"}));
  append(out, names("webview", {"set_webview_zoom"}));
  append(out, names("window", {"close", "minimize", "toggle_maximize"}));
  return out;
}

// Scope ids.
constexpr std::uint64_t kRarurExecute = 1, kRarurSpawn = 2;
// The ranges must not overlap, and each must hold as many ids as http_commands() has names. A
// fifth HTTP command would run into id 7, which belongs to the main window's shell scope.
constexpr std::uint64_t kMainHttpFirst = 3;  // 3..6: fetch, fetch_cancel, fetch_read_body, fetch_send
constexpr std::uint64_t kMainShellExecute = 7, kMainOpenUrl = 8, kMainOpenPath = 9;
constexpr std::uint64_t kMonitorHttpFirst = 10;  // 10..13

// Collects access entries in the order of the calls. It only appends: granting a command twice
// leaves two entries, and no call merges or removes one.
class TableWriter {
 public:
  // Keeps a reference to the caller's pattern list, which must therefore outlive the writer.
  explicit TableWriter(const std::vector<std::string>& remote) : remote_(remote) {}

  // Adds one entry for local content in one window. The first grant of a command creates its list.
  // Without a scope argument the entry carries no scope id, which admits the command without
  // adding scope values of its own.
  void local(const std::string& command, std::string_view window, std::optional<std::uint64_t> scope = {}) {
    data.allowed[command].push_back(desktop::AccessEntry{
        .local = true, .remote_url_pattern = {}, .windows = {std::string(window)}, .webviews = {}, .scope_id = scope});
  }

  // A grant of the main window's "default" capability: its local entry, then
  // one remote entry per remote pattern of this build.
  void main_grant(const std::string& command, std::optional<std::uint64_t> scope = {}) {
    // The local entry goes first, so with one remote pattern a command's list alternates local,
    // remote, local, remote. With no patterns the loop below adds nothing and the grant is local
    // only.
    local(command, kMainWindow, scope);
    for (const auto& pattern : remote_) {
      // Differs from the local entry just in the flag and the pattern. Window and scope id are the
      // same, so a development page works under the same scope values as local content for this
      // grant.
      data.allowed[command].push_back(desktop::AccessEntry{.local = false,
                                                           .remote_url_pattern = pattern,
                                                           .windows = {std::string(kMainWindow)},
                                                           .webviews = {},
                                                           .scope_id = scope});
    }
  }

  // Public because permission_table_data passes it to fill_scopes and finally moves it out.
  desktop::PermissionTableData data;

 private:
  const std::vector<std::string>& remote_;
};

// The double braces matter: they make the JSON object {"url": pattern}, where a single pair would
// make a two-element array.
json url_value(std::string_view pattern) { return json{{"url", pattern}}; }

// The first list holds the allowed values, one per scheme with wildcards for host and port. The
// second, for denials, stays empty, as in the other scopes here.
desktop::ScopeValues http_scope() { return {{url_value("https://*:*"), url_value("http://*:*")}, {}}; }

// Puts the host into the pattern as it stands. The question mark before the query is written in
// brackets, and the closing asterisk leaves the config value open.
std::string cursor_install_pattern() {
  std::string host = platform::facts::env_or("QUORREL_CURSOR_DEEPLINK_HOST", "anysphere.cursor-deeplink");
  return fmt::format("cursor://{}/mcp/install[?]name=quorrel&config=*", host);
}

// Stores the values behind each scope id. Entries hold only the number, so an id granted in
// permission_table_data needs its values here.
void fill_scopes(desktop::PermissionTableData& data) {
  const std::string rarur = "$RESOURCE/resources/rarur-package/bin/rarur";
  data.command_scopes[kRarurExecute] = {{json{{"name", "rarur-package"}, {"cmd", rarur}, {"args", {"--version"}}}}, {}};
  data.command_scopes[kRarurSpawn] = {
      {json{{"name", "rarur-package"}, {"cmd", rarur}, {"args", {"app-server", "--listen", "stdio://"}}}}, {}};
  // Fills two id ranges in one pass: i = 2 writes ids 5 and 12, both for "fetch_read_body".
  for (std::uint64_t i = 0; i < 4; ++i) {
    data.command_scopes[kMainHttpFirst + i] = http_scope();
    data.command_scopes[kMonitorHttpFirst + i] = http_scope();
  }
  // Two programs share this id. Plain strings in "args" are fixed arguments, while an object with
  // "validator" holds a regular expression for a variable one. The first expression matches "pkill
  // -P 4242", with or without " 2>/dev/null" after it, and the second matches digits only. Both
  // are anchored at each end, so text before or after makes them fail.
  data.command_scopes[kMainShellExecute] = {
      {json{{"name", "sh"}, {"cmd", "sh"}, {"args", {"-c", {{"validator", R"(^pkill -P \d+( 2>/dev/null)?$)"}}}}},
       json{{"name", "taskkill"}, {"cmd", "taskkill"}, {"args", {"/F", "/T", "/PID", {{"validator", R"(^\d+$)"}}}}}},
      {}};
  data.command_scopes[kMainOpenUrl] = {{url_value("https://*"), url_value("http://127.0.0.1:*"),
                                        url_value("http://0.0.0.0:*"), url_value(cursor_install_pattern())},
                                       {}};
  data.command_scopes[kMainOpenPath] = {{json{{"path", "$APPDATA/claude-desktop/quorrel.mcpb"}}}, {}};
  // Keyed by plugin name, not by scope id, so these four values reach every granted command of the
  // opener plugin, including its unscoped entries.
  data.global_scopes["opener"] = {
      {url_value("mailto:*"), url_value("tel:*"), url_value("http://*"), url_value("https://*")}, {}};
}

}  // namespace

std::string development_origin_pattern() {
  // Scheme and authority only: a URL pattern without a path admits every path.
  std::string_view url = context::kDevServerUrl;
  auto authority = url.find("://");
  auto path = url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
  return std::string(url.substr(0, path));
}

std::vector<std::string> remote_patterns(bool development) {
  // An empty list is what keeps remote entries out of a release build, since main_grant writes one
  // per pattern.
  if (!development) return {};
  return {development_origin_pattern()};
}

// The result depends only on the patterns passed in, so a test can build the table of either build
// in one process.
desktop::PermissionTableData permission_table_data(const std::vector<std::string>& remote) {
  TableWriter t(remote);
  const std::vector<std::string> a = group_a();

  // Capabilities in the order their entries stand in each command's list.
  // "rarur-runtime-unix": the shipped coding agent from local content only.
  t.local("plugin:shell|execute", kMainWindow, kRarurExecute);
  // Both grants use local() and not main_grant, so they get no remote entry. A development server
  // page is therefore refused "shell|spawn" and sees only scope 7 on "shell|execute".
  t.local("plugin:shell|spawn", kMainWindow, kRarurSpawn);

  // "rarur-runtime-windows" grants nothing outside Windows.

  // "default": the main window.
  for (const auto& name : a) t.main_grant(name);
  for (const auto& name : group_b_plain()) t.main_grant(name);
  // Pairs each HTTP command with its own id, from 3 for "fetch" to 6 for "fetch_send".
  for (std::uint64_t i = 0; i < http_commands().size(); ++i) t.main_grant(http_commands()[i], kMainHttpFirst + i);
  for (const auto& name : group_c_plain()) t.main_grant(name);
  t.main_grant("plugin:opener|open_path", kMainOpenPath);
  // Three grants of this command stand, two without a scope and one with it. In a development
  // build that makes six entries.
  t.main_grant("plugin:opener|open_url");
  t.main_grant("plugin:opener|open_url");
  t.main_grant("plugin:opener|open_url", kMainOpenUrl);
  t.main_grant("plugin:updater|check");
  t.main_grant("plugin:updater|check");
  // Comes after the grant with kRarurExecute, so local content gets the values of scope 1 first
  // and then those of scope 7.
  t.main_grant("plugin:shell|execute", kMainShellExecute);

  // "log-app-window" and "logs-window": the two log windows, local content.
  for (std::string_view window : {kLogsAppWindow, kLogsServerWindow}) {
    // Each log window gets the 97 names of group_a plus the three doubled ones, 100 entries in
    // all.
    for (const auto& name : a) {
      t.local(name, window);
      if (doubled_for_secondary(name)) t.local(name, window);
    }
  }

  // "system-monitor-window".
  for (const auto& name : a) {
    t.local(name, kSystemMonitorWindow);
    if (doubled_for_secondary(name)) t.local(name, kSystemMonitorWindow);
  }
  for (const auto& name : group_b_plain()) t.local(name, kSystemMonitorWindow);
  // The same four commands as in the main window, but with ids 10 to 13, so the two windows' HTTP
  // scopes can be changed separately.
  for (std::uint64_t i = 0; i < http_commands().size(); ++i) {
    t.local(http_commands()[i], kSystemMonitorWindow, kMonitorHttpFirst + i);
  }

  fill_scopes(t.data);
  t.data.app_acl = false;
  // The explicit move is needed because the data is a member of a local object. Returning it by
  // name alone would copy the whole table.
  return std::move(t.data);
}

// On success the compiled table is handed out as a shared pointer to the const interface, so
// holders can query it but not change it through that pointer.
std::expected<std::shared_ptr<const desktop::AccessControl>, std::string> permission_table() {
  auto compiled =
      desktop::PermissionTable::compile(permission_table_data(remote_patterns(context::development_build())));
  if (!compiled)
    return std::unexpected(fmt::format("the permission table does not compile: {}", compiled.error().message));
  return std::shared_ptr<const desktop::AccessControl>(std::move(*compiled));
}

}  // namespace app_lib::permissions
