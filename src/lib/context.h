#pragma once
// The application context compiled into the program: the configuration record
// (identity, build settings, the one window, the security policy of the web
// interface, packaging and the settings of the framework's ready-made plugins),
// the permission table of the plugin commands (src/lib/permissions.h), the
// package information and the default window icon. Nothing of it is read
// from disk; the hosts of outside services are settings the environment may
// override, so deployments and tests can point them elsewhere.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"

namespace app_lib::context {

inline constexpr std::string_view kProductName = "Quorrel";
inline constexpr std::string_view kVersion = "2.2.15";
inline constexpr std::string_view kIdentifier = "com.quorrel.app";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

// The http form of the window's origin (`platform::desktop::kAppOrigin`),
// under which a webview that cannot serve a custom scheme (WebView2, on
// Windows) serves the same pages; none where the framework serves them from
// the custom scheme alone, as on Linux. There it is no origin of ours:
// browsers resolve every "*.localhost" name to loopback, so any page on
// loopback port 80 (a development server, a container's published port) can
// send it. The loopback server's origin list and the page's security policy
// both follow it.
#if defined(_WIN32)
inline constexpr std::optional<std::string_view> kPageOriginHttp = "http://app.localhost";
#else
inline constexpr std::optional<std::string_view> kPageOriginHttp = std::nullopt;
#endif

// True in a development build, which loads the web interface from the
// development server; a release build serves only its embedded pages.
// Defined by the program, not the library (src/main/build_kind.cpp): the
// product links the release answer, and the tests also link a development
// build of the same application.
bool development_build();

// The whole configuration record as one document, sections in the order
// "identifier"... as written by the build ("productName", "version",
// "identifier", "build", "app", "bundle", "plugins").
nlohmann::ordered_json configuration_record();

platform::desktop::PackageInfo package_info();
// The decoded "icons/32x32.png"; none when it does not decode.
std::optional<platform::desktop::Icon> default_window_icon();

// Seven directives, each source list in its fixed order.
std::vector<platform::desktop::CspDirective> content_security_policy();

// Builds the framework's context; fails when a compiled-in value does not
// parse (the development server address as a URL, the version as a semantic
// version).
[[nodiscard]] std::expected<platform::desktop::Context, std::string> make_context();

bool is_semantic_version(std::string_view text);
bool is_http_url(std::string_view text);

}  // namespace app_lib::context
