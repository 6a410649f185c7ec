/*
 * Answers a page's questions about the machine it runs on. Each command in the table calls one
 * OsInfo method and sends the result back as JSON, so a different OsInfo changes the answers
 * without touching the plugin. SystemOsInfo, used when the factory gets none, asks the facts
 * library, the kernel and the environment.
 */
#include "platform/desktop/plugins/os.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/facts/facts.h"

namespace platform::desktop::plugins {

std::string SystemOsInfo::platform() const { return std::string(facts::os_name()); }
std::string SystemOsInfo::arch() const { return facts::arch_name(); }
std::string SystemOsInfo::family() const { return "unix"; }
std::string SystemOsInfo::os_type() const { return std::string(facts::os_name()); }
std::string SystemOsInfo::version() const {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}
std::string SystemOsInfo::exe_extension() const { return ""; }
std::string SystemOsInfo::hostname() const {
  // gethostname may leave a cut-off name unterminated; the zeroed buffer and the length one short
  // of its size keep a final zero byte.
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

std::optional<std::string> SystemOsInfo::bcp47(std::string_view v) {
  // The cut comes before the comparison so that "C.UTF-8" is seen as "C"; with neither mark
  // present, find_first_of gives npos and the whole text stays.
  v = v.substr(0, v.find_first_of(".@"));
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  std::string out(v);
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<std::string> SystemOsInfo::locale() const {
  // The first variable that is set and not empty decides alone: LC_ALL=C gives no locale even when
  // LANG is en_US.UTF-8.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = std::getenv(var); v && *v) return bcp47(v);
  }
  return std::nullopt;
}

OsPlugin::OsPlugin(std::shared_ptr<const OsInfo> info) : info_(std::move(info)) {
  auto text = [this](std::string (OsInfo::*fn)() const) {
    return [this, fn](Invoke&) -> CommandResult { return nlohmann::json(((*info_).*fn)()); };
  };
  commands_.sync("platform", text(&OsInfo::platform))
      .sync("arch", text(&OsInfo::arch))
      .sync("family", text(&OsInfo::family))
      .sync("os_type", text(&OsInfo::os_type))
      .sync("version", text(&OsInfo::version))
      .sync("exe_extension", text(&OsInfo::exe_extension))
      .sync("hostname", text(&OsInfo::hostname))
      .sync("locale", [this](Invoke&) -> CommandResult {
        auto l = info_->locale();
        return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
      });
}

bool OsPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

std::shared_ptr<OsPlugin> make_os_plugin(std::shared_ptr<const OsInfo> info) {
  if (!info) info = std::make_shared<SystemOsInfo>();
  return std::make_shared<OsPlugin>(std::move(info));
}

}  // namespace platform::desktop::plugins
