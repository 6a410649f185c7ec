#pragma once
// Whether the desktop has a web proxy switched on, read from the GNOME proxy
// settings (GSettings schema "org.gnome.system.proxy"): on when the mode is
// "manual" and the HTTP or HTTPS proxy host is set; off when the settings can
// be read and that is not so (an automatic configuration file or a SOCKS proxy
// alone is off); unknown when the schema is not installed.
//
//   if (platform::facts::system_proxy() == platform::facts::SystemProxyState::on) { ... }
//
// Nothing is cached: every call reads the settings afresh. Callable from any
// thread, blocking pool threads included.
#include <string_view>

namespace platform::facts {

enum class SystemProxyState { on, off, unknown };

inline constexpr std::string_view kGnomeProxySchema = "org.gnome.system.proxy";

SystemProxyState system_proxy();
// The same reading from another schema id with the GNOME proxy layout (tests
// use a missing one).
SystemProxyState system_proxy_from_schema(std::string_view schema_id);

}  // namespace platform::facts
