/*
 * Hands URLs and file paths to a launcher, checking what pages ask to open against the scopes that
 * came with the call. For open_url and open_path, a page's command goes through invoke into the
 * table filled in the constructor; its handler reads the arguments, asks url_admitted or
 * path_admitted, and then calls the public method of the same name. Those public methods do no
 * scope check themselves. setup stores the folders that expand puts into path patterns, so it has
 * to run before a path is checked.
 */
#include "platform/desktop/plugins/opener.h"

#include <fmt/format.h>

#include "platform/desktop/acl.h"
#include "platform/desktop/command_error_internal.h"
#include "platform/desktop/process.h"
#include "platform/facts/facts.h"

namespace platform::desktop::plugins {

namespace fs = std::filesystem;

// The empty test comes first because front() on an empty string is undefined. A target such as
// "--help" comes back as an error and nothing is started.
std::expected<void, std::string> XdgOpenLauncher::open(const std::string& target) {
  // xdg-open would read a leading dash as one of its options.
  if (target.empty() || target.front() == '-') return std::unexpected(fmt::format("cannot open {}", target));
  return detail::spawn_detached({"xdg-open", target});
}

namespace {

// Any value of the list whose key holds a glob that matches.
template <class Expand>
bool any_matches(const std::vector<nlohmann::json>& values, const char* key, const std::string& target,
                 const Expand& expand) {
  // Entries that are not objects, lack the key or hold a non-string value are passed over, so an
  // entry with just a "url" has no say over paths. An empty list gives false.
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) continue;
    if (glob_match(expand(it->get<std::string>()), target)) return true;
  }
  return false;
}

}  // namespace

OpenerPlugin::OpenerPlugin(std::shared_ptr<Launcher> launcher) : launcher_(std::move(launcher)) {
  commands_
      .sync("open_url",
            [this](Invoke& inv) -> CommandResult {
              auto url = arg<std::string>(inv, "url");
              if (!url) return command_error(url.error());
              // Two separate tests follow: !with means the argument could not be read, while *with
              // is true when the page did send a program. A call without the argument passes both.
              auto with = arg<std::optional<std::string>>(inv, "with");
              if (!with) return command_error(with.error());
              // A page does not choose which program runs.
              if (*with) return command_error("Not allowed to open with a chosen program");
              if (!url_admitted(inv.access, *url))
                return command_error(fmt::format("Not allowed to open url {}", *url));
              if (auto r = open_url(*url); !r) return command_error(r.error());
              return nullptr;
            })
      .sync("open_path",
            [this](Invoke& inv) -> CommandResult {
              auto path = arg<std::string>(inv, "path");
              if (!path) return command_error(path.error());
              auto with = arg<std::optional<std::string>>(inv, "with");
              if (!with) return command_error(with.error());
              if (*with) return command_error("Not allowed to open with a chosen program");
              if (!path_admitted(inv.access, *path))
                return command_error(fmt::format("Not allowed to open path {}", *path));
              if (auto r = open_path(*path); !r) return command_error(r.error());
              return nullptr;
            })
      .sync("reveal_item_in_dir", [this](Invoke& inv) -> CommandResult {
        auto path = arg<std::string>(inv, "path");
        if (!path) return command_error(path.error());
        if (auto r = reveal_item_in_dir(*path); !r) return command_error(r.error());
        return nullptr;
      });
}

std::expected<void, std::string> OpenerPlugin::setup(const AppHandle& app, const nlohmann::json&) {
  app_data_dir_ = app.app_data_dir();
  resource_dir_ = app.resource_dir();
  home_dir_ = facts::home_dir();
  return {};
}

bool OpenerPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

// Replaces a variable only at the start of the pattern: with a home of /home/u, "$HOME/x" becomes
// "/home/u/x", while "/a/$HOME" stays as it is.
std::string OpenerPlugin::expand(std::string p) const {
  auto replace = [&p](std::string_view var, const fs::path& value) {
    if (p.starts_with(var)) p = value.string() + p.substr(var.size());
  };
  replace("$APPDATA", app_data_dir_);
  replace("$RESOURCE", resource_dir_);
  replace("$HOME", home_dir_);
  return p;
}

// A match in either deny list wins over an allow match, and without an allow match the answer is
// no, so empty scopes refuse every URL. URL patterns get no variable replacement.
bool OpenerPlugin::url_admitted(const ResolvedAccess& a, const std::string& url) const {
  auto same = [](std::string s) { return s; };
  bool denied = any_matches(a.deny, "url", url, same) || any_matches(a.global_deny, "url", url, same);
  bool allowed = any_matches(a.allow, "url", url, same) || any_matches(a.global_allow, "url", url, same);
  return allowed && !denied;
}

// Matches the normalised text, so "/a/b/../c" is judged as "/a/c". A leading ".." of a relative
// path survives normalisation and is refused before a pattern is read.
bool OpenerPlugin::path_admitted(const ResolvedAccess& a, const fs::path& path) const {
  std::string p = path.lexically_normal().string();
  // ".." that would climb out of an admitted folder never matches a pattern.
  if (p.find("..") != std::string::npos) return false;
  auto ex = [this](std::string s) { return expand(std::move(s)); };
  bool denied = any_matches(a.deny, "path", p, ex) || any_matches(a.global_deny, "path", p, ex);
  bool allowed = any_matches(a.allow, "path", p, ex) || any_matches(a.global_allow, "path", p, ex);
  return allowed && !denied;
}

std::expected<void, std::string> OpenerPlugin::open_url(const std::string& url) { return launcher_->open(url); }

std::expected<void, std::string> OpenerPlugin::open_path(const fs::path& path) {
  return launcher_->open(path.string());
}

std::expected<void, std::string> OpenerPlugin::reveal_item_in_dir(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(fmt::format("{} does not exist", path.string()));
  fs::path dir = fs::is_directory(path, ec) ? path : path.parent_path();
  return launcher_->open(dir.string());
}

std::shared_ptr<OpenerPlugin> make_opener_plugin(std::shared_ptr<Launcher> launcher) {
  // Supplies the default so that launcher_ is set: the methods use it without a null test.
  if (!launcher) launcher = std::make_shared<XdgOpenLauncher>();
  return std::make_shared<OpenerPlugin>(std::move(launcher));
}

}  // namespace platform::desktop::plugins
