/*
 * Collects the links among the command-line arguments and has the desktop send links of the
 * configured schemes to this executable. setup reads the schemes from the settings, picks the
 * current links out of the launch arguments and then passes the schemes to the registrar. A later
 * start's arguments go to handle_args, which replaces the current links and emits them as an
 * event. The page fetches the same list with the get_current command. The mutex covers the current
 * links but not the scheme list, so setup has to finish before handle_args or links_in is used.
 */
#include "platform/desktop/plugins/deep_link.h"

#include <algorithm>
#include <fstream>
#include <fmt/format.h>

#include "platform/desktop/fs_util.h"
#include "platform/desktop/process.h"
#include "platform/facts/diagnostics.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/text/ascii.h"

namespace platform::desktop::plugins {

namespace fs = std::filesystem;

namespace {

// The kernel ends each argument with a NUL byte, so an argument is stored when its NUL is reached:
// "app\0foo:x\0" gives {"app", "foo:x"}. A failed read gives an empty list, which links_in treats
// as no links.
std::vector<std::string> own_args() {
  // The kernel caps a command line far below this.
  const std::string all = facts::read_small_file("/proc/self/cmdline", 16u << 20).value_or(std::string());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // gathered.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

// An Exec argument quoted as the desktop entry format asks.
std::string quote_exec_arg(const std::string& arg) {
  // An empty argument counts as not plain, since it has to be written as "" to remain an argument
  // at all.
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    // Two backslashes are written because the entry is unescaped twice: $ becomes \\$ in the file,
    // the string rule reduces that to \$, and the Exec quoting rule then yields $.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A single % would start a field code such as %u, so a literal one is doubled: "100%" is
    // written as "100%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Each scheme once, in the order first given: a settings list may name one
// twice (the product's record lists two spellings of one name, which setup
// has lower-cased into one), and a desktop entry lists each MIME type once.
std::vector<std::string> distinct_schemes(const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& s : schemes) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// The scheme grammar of URLs: a letter, then letters, digits, +, - or . so "web+app" passes and
// "1app" does not. It also keeps out ';' and line breaks, which matters because desktop_entry puts
// schemes unescaped into a list separated by ';'.
bool valid_scheme(std::string_view s) {
  // The cast is needed because std::isalpha is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string DesktopFileRegistrar::desktop_entry(const std::string& name, const fs::path& exe,
                                                const std::vector<std::string>& schemes) {
  std::string mime;
  // Each item ends with ';', the last one too: {"foo", "bar"} gives
  // "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  // %u is the field code the desktop replaces with the opened URL. It stays outside
  // quote_exec_arg, which would double its % and turn it into literal text. NoDisplay keeps the
  // entry out of application menus.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      name.empty() ? std::string("Application") : name, quote_exec_arg(exe.string()), mime);
}

std::expected<void, std::string> DesktopFileRegistrar::register_schemes(const AppHandle& app,
                                                                        const std::vector<std::string>& schemes) {
  // Without schemes nothing is written, and an entry left by an earlier run stays as it is.
  if (schemes.empty()) return {};
  const std::vector<std::string> listed = distinct_schemes(schemes);
  std::error_code ec;
  // The link leads to the running binary itself, whatever name or relative path it was started
  // with.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the running executable: {}", ec.message()));
  std::string id = app.config().identifier.empty() ? std::string("app") : app.config().identifier;
  std::string file_name = id + "-handler.desktop";
  fs::path dir = facts::data_home() / "applications";
  // The file is written before the xdg-mime calls, which refer to it by its file name alone. If
  // writing fails, no default handler is changed.
  auto w = detail::write_file_atomic(dir / file_name, desktop_entry(app.config().product_name, exe, listed));
  if (!w) return w;
  // Best effort: without xdg-mime the file alone still lists us as a handler.
  for (const auto& s : listed) {
    (void)detail::run_and_wait({"xdg-mime", "default", file_name, "x-scheme-handler/" + s});
  }
  return {};
}

// The launch arguments are only stored here, because links cannot be recognised until setup knows
// the schemes.
DeepLinkPlugin::DeepLinkPlugin(std::shared_ptr<SchemeRegistrar> registrar, std::vector<std::string> launch_args)
    : registrar_(std::move(registrar)), launch_args_(std::move(launch_args)) {
  commands_.sync("get_current", [this](Invoke&) -> CommandResult {
    auto c = current();
    // The page gets null rather than an empty array when there are no links.
    if (c.empty()) return nlohmann::json(nullptr);
    return nlohmann::json(c);
  });
}

std::expected<void, std::string> DeepLinkPlugin::setup(const AppHandle& app, const nlohmann::json& config) {
  const nlohmann::json* list = nullptr;
  // A missing "desktop" object or "schemes" key just means no schemes; a "schemes" value that is
  // present but not a list is an error.
  if (config.is_object()) {
    if (auto d = config.find("desktop"); d != config.end() && d->is_object()) {
      if (auto s = d->find("schemes"); s != d->end()) list = &*s;
    }
  }
  if (list) {
    if (!list->is_array()) return std::unexpected("deep-link schemes must be a list");
    for (const auto& s : *list) {
      if (!s.is_string() || !valid_scheme(s.get<std::string>()))
        return std::unexpected(fmt::format("invalid deep-link scheme {}", s.dump()));
      // A scheme has no case: links are matched, and MIME types written, in
      // lower case.
      schemes_.push_back(platform::text::to_ascii_lower(s.get<std::string>()));
    }
  }
  {
    // Has to come after the loop above, since links_in compares against schemes_.
    std::lock_guard lock(mu_);
    current_ = links_in(launch_args_);
  }
  if (registrar_) {
    // A desktop without a handler database still runs the application.
    if (auto r = registrar_->register_schemes(app, schemes_); !r)
      facts::diagnostic(facts::DiagnosticLevel::warn, "platform::desktop::plugins::deep_link",
                        "deep-link: registration failed: " + r.error());
  }
  return {};
}

bool DeepLinkPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

std::vector<std::string> DeepLinkPlugin::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// An argument is a link if the text before its first colon is a configured scheme, ignoring ASCII
// case. With "foo" configured, "FOO:Bar" matches and is returned unchanged, while "--url=foo:bar"
// does not, as its prefix is "--url=foo". Order and repeated links are kept.
std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  // Index 0 is the program itself, so callers must pass the full argument list including it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = a.substr(0, colon);
    platform::text::make_ascii_lower(scheme);
    for (const auto& s : schemes_) {
      if (s == scheme) {
        out.push_back(a);
        // schemes_ may hold a scheme twice, so stopping at the first match keeps a link from being
        // added twice.
        break;
      }
    }
  }
  return out;
}

void DeepLinkPlugin::handle_args(const AppHandle& app, const std::vector<std::string>& args) {
  auto links = links_in(args);
  // A later start without links leaves the current ones in place and emits nothing.
  if (links.empty()) return;
  {
    // The lock ends before the event is emitted, so a listener that calls current() does not block
    // on mu_.
    std::lock_guard lock(mu_);
    current_ = links;
  }
  (void)app.emit(kDeepLinkEvent, nlohmann::json(links));
}

std::shared_ptr<DeepLinkPlugin> make_deep_link_plugin() {
  return std::make_shared<DeepLinkPlugin>(std::make_shared<DesktopFileRegistrar>(), own_args());
}

}  // namespace platform::desktop::plugins
