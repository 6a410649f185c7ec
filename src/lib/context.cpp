/*
 * Builds the application's start-up data in memory. make_context() first checks the compiled-in
 * address and version, then has configuration_record() assemble one ordered JSON document and
 * copies the window and plugin settings out of it into the framework's typed context. The security
 * policy is needed in two forms, as JSON in the record and as typed directives in the context, and
 * both are made from content_security_policy(). Package information and the icon are added next
 * and the permission table last; an error from that table ends the build just as a bad address or
 * version does.
 */
#include "src/lib/context.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <png.h>

#include "platform/facts/facts.h"
#include "src/lib/asset_table.h"
#include "src/lib/permissions.h"

namespace app_lib::context {

namespace {

using nlohmann::ordered_json;
namespace desktop = platform::desktop;

// The framework's own origins as they appear in the policy.
constexpr std::string_view kFileScheme = "asset:";
constexpr std::string_view kIpcScheme = "ipc:";
constexpr std::string_view kFileLocalhost = "http://asset.localhost";
constexpr std::string_view kIpcLocalhost = "http://ipc.localhost";

std::string setting(const char* name, std::string_view fallback) { return platform::facts::env_or(name, fallback); }

std::string font_files_host() { return setting("QUORREL_FONT_FILES_HOST", "https://fonts.gstatic.com"); }
std::string font_css_host() { return setting("QUORREL_FONT_CSS_HOST", "https://fonts.googleapis.com"); }
std::string bot_check_origin() { return setting("QUORREL_BOT_CHECK_ORIGIN", "https://challenges.cloudflare.com"); }
std::string release_storage_url() { return setting("QUORREL_RELEASE_STORAGE_URL", "https://releases.quorrel.app"); }

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

ordered_json window_section() {
  // A braced list of name and value pairs becomes a JSON object, and ordered_json keeps the pairs
  // in the order written. make_context() reads some of these keys by name, so renaming one here
  // means renaming it there; others, such as trafficLightPosition, are not copied into its
  // WindowConfig.
  return {
      {"label", "main"},
      {"url", development_build() ? std::string(kDevServerUrl) : std::string("index.html")},
      {"title", kProductName},
      {"width", 1200},
      {"height", 800},
      {"minWidth", 1024},
      {"minHeight", 740},
      {"center", true},
      {"titleBarStyle", "Overlay"},
      {"hiddenTitle", true},
      {"trafficLightPosition", {{"x", 20}, {"y", 32}}},
      {"resizable", true},
      {"maximizable", true},
      {"minimizable", true},
      {"closable", true},
      {"visible", true},
      {"focus", true},
      {"focusable", true},
      {"decorations", true},
      {"shadow", true},
      {"zoomHotkeysEnabled", true},
      {"allowLinkPreview", true},
      {"generalAutofillEnabled", true},
      {"dragDropEnabled", false},
      {"fullscreen", false},
      {"maximized", false},
      {"transparent", false},
      {"alwaysOnTop", false},
      {"alwaysOnBottom", false},
      {"visibleOnAllWorkspaces", false},
      {"contentProtected", false},
      {"skipTaskbar", false},
      {"acceptFirstMouse", false},
      {"incognito", false},
      {"browserExtensionsEnabled", false},
      {"useHttpsScheme", false},
      {"javascriptDisabled", false},
      {"disableInputAccessoryView", false},
  };
}

ordered_json csp_json() {
  ordered_json out = ordered_json::object();
  for (const auto& d : content_security_policy()) out[d.name] = d.sources;
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Zero itself may be written "0", but a longer number may not start with it, so "10" passes and
// "02" does not. The digit check runs first and rules out empty text, which makes reading s[0]
// valid.
bool numeric_identifier(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Walks the text from dot to dot; for "rc.1" it checks "rc", then "1". A trailing dot leaves start
// equal to the length, where substr gives an empty view, and the empty identifier is refused. With
// prerelease set, an all-digit identifier must also have no leading zero, so "01" fails there but
// passes as build metadata.
bool dot_separated_identifiers(std::string_view s, bool prerelease) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (prerelease && all_digits(id) && !numeric_identifier(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::vector<desktop::CspDirective> content_security_policy() {
  const std::string page_custom(desktop::kAppOrigin);
  std::vector<std::string> page_fonts = {font_files_host(), "blob:", "data:", page_custom};
  // Where the platform also serves the pages over http, that origin joins the font sources, giving
  // five instead of four. Elsewhere the optional is empty and nothing is added.
  if (kPageOriginHttp) page_fonts.emplace_back(*kPageOriginHttp);
  // One override of the bot check origin changes both frame-src and script-src, because both ask
  // the same function. The host settings are asked for again on each call.
  return {
      {"default-src",
       {"'self'", "customprotocol:", std::string(kFileScheme), "http://localhost:*", "http://127.0.0.1:*",
        "ws://localhost:*", "ws://127.0.0.1:*"}},
      {"connect-src",
       {"'self'", std::string(kFileScheme), std::string(kIpcScheme), "data:", std::string(kFileLocalhost),
        std::string(kIpcLocalhost), "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*", "https:", "http:"}},
      {"font-src", page_fonts},
      {"frame-src", {"'self'", bot_check_origin()}},
      {"img-src", {"'self'", std::string(kFileScheme), std::string(kFileLocalhost), "blob:", "data:", "https:"}},
      {"script-src",
       {"'self'", "'unsafe-eval'", std::string(kFileScheme), "blob:", "$APPDATA/**.*", std::string(kFileLocalhost),
        setting("QUORREL_ANALYTICS_US_ASSETS_HOST", "https://us-assets.i.posthog.com"),
        setting("QUORREL_ANALYTICS_EU_ASSETS_HOST", "https://eu-assets.i.posthog.com"),
        setting("QUORREL_ANALYTICS_HOST", "https://us.i.posthog.com"), bot_check_origin()}},
      {"style-src", {"'unsafe-inline'", "'self'", font_css_host()}},
  };
}

ordered_json configuration_record() {
  ordered_json record;
  record["productName"] = kProductName;
  record["version"] = kVersion;
  record["identifier"] = kIdentifier;
  record["build"] = {
      {"devUrl", kDevServerUrl},
      {"frontendDist", "../app-web/dist"},
      {"removeUnusedCommands", false},
  };
  // The window list is made with array() because braces around a single JSON value can be taken as
  // that value itself; make_context() indexes the list with 0 and needs a real array.
  record["app"] = {
      {"windows", ordered_json::array({window_section()})},
      {"security",
       {{"csp", csp_json()},
        {"devCsp", nullptr},
        {"freezePrototype", false},
        {"dangerousDisableAssetCspModification", false},
        {"assetProtocol",
         {{"enable", false},
          {"scope", {{"allow", {"**/*"}}, {"deny", ordered_json::array()}, {"requireLiteralLeadingDot", false}}}}},
        {"isolation", nullptr},
        {"capabilities",
         {"default", "rarur-runtime-unix", "rarur-runtime-windows", "log-app-window", "logs-window",
          "system-monitor-window"}},
        {"headers", nullptr}}},
      {"macOSPrivateApi", true},
      {"withGlobalApi", false},
      {"enableGTKAppId", false},
      {"trayIcon", nullptr},
  };
  record["bundle"] = {
      {"active", true},
      {"targets", "all"},
      {"icon", {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}},
      {"externalBin", {"resources/bin/brellix"}},
      {"resources", ordered_json::array()},
      {"macOS",
       {{"minimumSystemVersion", "10.13"},
        {"hardenedRuntime", true},
        {"dmg",
         {{"windowSize", {{"width", 660}, {"height", 400}}},
          {"appPosition", {{"x", 180}, {"y", 170}}},
          {"applicationFolderPosition", {{"x", 480}, {"y", 170}}}}}}},
      {"iOS", {{"minimumSystemVersion", "14.0"}}},
      {"android", {{"minSdkVersion", 24}}},
      {"linux", {{"rpm", {{"release", "1"}}}}},
      {"windows",
       {{"webviewInstallMode", {{"type", "downloadBootstrapper"}, {"silent", true}}}, {"allowDowngrades", true}}},
  };
  record["plugins"] = {
      {"deep-link", {{"desktop", {{"schemes", {"quorrel", "quorrel"}}}}}},
      {"updater",
       {{"endpoints", {trim_trailing_slashes(release_storage_url()) + "/version/latestV2.json"}},
        {"pubkey", setting("QUORREL_UPDATER_PUBKEY", "")},
        {"windows", {{"installMode", "passive"}}}}},
  };
  return record;
}

desktop::PackageInfo package_info() {
  // Name and version come from the same constants as the configuration, which keeps the two in
  // step. The escaped bytes in the description are the UTF-8 form of a dash; the space after them
  // ends the last escape, which would otherwise take in any hex digits that followed.
  return desktop::PackageInfo{
      .name = std::string(kProductName),
      .version = std::string(kVersion),
      .authors = setting("QUORREL_PUBLISHER", "Quorrel"),
      .description = "Quorrel \xE2\x80\x94 control Blender with natural language.",
      .crate_name = "app_quorrel",
  };
}

std::optional<desktop::Icon> default_window_icon() {
  // The shipped 32-pixel icon, decoded from the program's own copy.
  auto bytes = asset_table::EmbeddedAssets(asset_table::icon_table()).get("/32x32.png");
  if (!bytes) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  // The format must be set between the two read calls: png_image_finish_read converts to it, and
  // PNG_IMAGE_SIZE uses it to compute the buffer. Four bytes a pixel make 32 * 32 * 4 = 4096 bytes
  // for a 32-pixel icon.
  image.format = PNG_FORMAT_RGBA;
  desktop::Icon icon{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

bool is_semantic_version(std::string_view v) {
  std::string_view core = v;
  // Build metadata is cut off before the prerelease part, since it may itself hold hyphens: in
  // "1.2.3+build-5" a search for the dash first would leave "1.2.3+build" as the core and fail.
  // For "1.2.3-rc.1+x" the cuts take "x", then "rc.1", and leave "1.2.3".
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!dot_separated_identifiers(core.substr(plus + 1), false)) return false;
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!dot_separated_identifiers(core.substr(dash + 1), true)) return false;
    core = core.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    if (!numeric_identifier(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_http_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (host.empty()) return false;
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // The length test comes before std::stoi, which would throw on a number too large for int;
    // five digits fit, and 99999 is then refused by the range test.
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return false;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

std::expected<desktop::Context, std::string> make_context() {
  if (!is_http_url(kDevServerUrl)) return std::unexpected("the development server address is not a URL");
  if (!is_semantic_version(kVersion)) return std::unexpected("the version is not a semantic version");

  const ordered_json record = configuration_record();
  // The record is const, so operator[] cannot add a missing key, and looking up a name that
  // window_section() does not write is undefined. Each name read below must exist there with a
  // value that converts to the field's type.
  const ordered_json& win = record["app"]["windows"][0];
  desktop::WindowConfig window;
  window.label = win["label"];
  window.url = win["url"];
  window.title = win["title"];
  window.width = win["width"];
  window.height = win["height"];
  window.min_width = win["minWidth"].get<double>();
  window.min_height = win["minHeight"].get<double>();
  window.resizable = win["resizable"];
  window.maximizable = win["maximizable"];
  window.minimizable = win["minimizable"];
  window.closable = win["closable"];
  window.visible = win["visible"];
  window.focused = win["focus"];
  window.decorations = win["decorations"];
  window.center = win["center"];
  window.maximized = win["maximized"];
  window.fullscreen = win["fullscreen"];
  window.zoom_hotkeys = win["zoomHotkeysEnabled"];
  window.drag_drop = win["dragDropEnabled"];
  window.hidden_title = win["hiddenTitle"];

  desktop::Context context;
  context.config.product_name = kProductName;
  context.config.version = kVersion;
  context.config.identifier = kIdentifier;
  context.config.windows = {window};
  context.config.csp = content_security_policy();
  // Writing the section out and parsing it again turns the ordered JSON into plain nlohmann::json;
  // the values stay the same, but object keys no longer keep their written order.
  context.config.plugins = nlohmann::json::parse(record["plugins"].dump());
  context.package = package_info();
  context.default_window_icon = default_window_icon();
  // Static data of the program: the context only borrows it.
  context.assets =
      std::shared_ptr<const desktop::AssetProvider>(std::shared_ptr<void>(), &asset_table::embedded_assets());
  auto acl = permissions::permission_table();
  if (!acl) return std::unexpected(acl.error());
  context.acl = std::move(*acl);
  return context;
}

}  // namespace app_lib::context
