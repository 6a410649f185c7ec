#include "src/core/logging/device_events.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/desktop/app.h"
#include "platform/desktop/plugins/os.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/auth/http_client.h"
#include "src/core/log.h"
#include "src/core/logging/install_id.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/upload_internal.h"
#include "src/core/plugins.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::logging::device_events {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ext = blender::extensions;

namespace {

// Fixed for this application: the machine identifier is only ever sent as an
// HMAC keyed with it over this value, so other applications' derived
// identifiers cannot be matched with ours.
constexpr std::array<std::uint8_t, 16> kApplicationId = {0x5b, 0x0f, 0x3c, 0x1e, 0x8d, 0x2a, 0x4f, 0x6b,
                                                         0x9c, 0x7e, 0x1a, 0x3d, 0x5f, 0x7b, 0x9e, 0x2c};
constexpr std::string_view kMachineIdFile = "/etc/machine-id";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The machine id is 33 bytes; a file past this is not one.
constexpr std::size_t kMachineIdFileLimit = 64 * 1024;

std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kMachineIdFileLimit);
  if (!text) return std::unexpected(errno_text(text.error().value()));
  return std::move(*text);
}

std::optional<std::string> trimmed_string(const nlohmann::json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string_view t = utf8::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    log::debug(kLogTarget, "[device-events] hostname unavailable: {}", errno_text(errno));
    return std::nullopt;
  }
  std::string name(buf.data());
  if (!utf8::valid(name)) return std::nullopt;
  return name;
}

std::optional<std::string> machine_uid() {
  auto text = read_file(std::string(kMachineIdFile));
  if (!text) {
    log::debug(kLogTarget, "[device-events] machine uid unavailable: {}", text.error());
    return std::nullopt;
  }
  auto uid = machine_uid_from(*text);
  if (!uid) log::debug(kLogTarget, "[device-events] machine uid unavailable: malformed machine id");
  return uid;
}

std::optional<std::string> mac_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::debug(kLogTarget, "[device-events] MAC address unavailable: {}", errno_text(errno));
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero = zero && ll->sll_addr[i] == 0;
    if (zero) continue;
    found = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                        ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
  }
  ::freeifaddrs(list);
  return found;
}

std::string os_version(const platform::desktop::AppHandle& app) {
  if (app) {
    if (auto os = app.plugin_as<platform::desktop::plugins::OsPlugin>("os")) return os->info().version();
  }
  return platform::desktop::plugins::SystemOsInfo().version();
}

nlohmann::json plugin_json(const InstalledPlugin& p) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = p.id;
  if (p.version) o["version"] = *p.version;
  return o;
}

nlohmann::json extension_json(const ext::InstalledExtension& e) {
  nlohmann::json o = nlohmann::json::object();
  o["blender"] = e.blender;
  o["id"] = e.id;
  o["repo"] = e.repo;
  if (e.version) o["version"] = *e.version;
  return o;
}

nlohmann::json text_or_null(const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); }

}  // namespace

std::optional<std::string> bounded(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kValueChars && pos < t.size(); ++n) utf8::append(out, utf8::next(t, pos));
  return out;
}

std::optional<std::string> machine_uid_from(std::string_view machine_id_text) {
  std::string_view hex = utf8::trim(machine_id_text);
  if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  std::size_t bin_len = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &bin_len, nullptr) != 0 ||
      bin_len != 16) {
    return std::nullopt;
  }
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, kApplicationId.data(), kApplicationId.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(key.data(), key.size());
  sodium_memzero(&state, sizeof state);
  // Shaped as a random (version 4) UUID, as systemd derives application-specific ids.
  mac[6] = static_cast<std::uint8_t>((mac[6] & 0x0F) | 0x40);
  mac[8] = static_cast<std::uint8_t>((mac[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", mac[i]);
  }
  return out;
}

std::optional<ext::ExtensionInventory> extension_inventory(const std::optional<fs::path>& root) {
  return ext::collect_extension_inventory(root);
}

std::vector<InstalledPlugin> plugins_from_manifests(const std::vector<std::string>& manifests) {
  std::map<std::string, InstalledPlugin> by_id;
  for (const auto& text : manifests) {
    const auto doc = platform::json::parse_or_discarded(text);
    if (!doc.is_object()) continue;
    auto id = trimmed_string(doc, "id");
    if (!id) continue;
    InstalledPlugin plugin;
    plugin.id = *id;
    plugin.version = trimmed_string(doc, "version");
    by_id[*id] = std::move(plugin);
  }
  std::vector<InstalledPlugin> out;
  for (auto& [id, plugin] : by_id) out.push_back(std::move(plugin));
  return out;
}

DeviceSnapshot collect(const platform::desktop::AppHandle& app) {
  DeviceSnapshot s;
  s.hostname = bounded(host_name());
  s.machine_uid = bounded(machine_uid());
  s.mac_address = bounded(mac_address());
  s.os = std::string(platform::facts::os_name());
  s.os_version = bounded(os_version(app));
  s.arch = platform::facts::arch_name();
  s.app_version = bounded(app ? std::optional<std::string>(app.config().version) : std::nullopt);
  s.extensions = ext::collect_extension_inventory();
  s.plugins = plugins_from_manifests(app ? plugins::list_installed_plugins(app) : std::vector<std::string>());
  return s;
}

void insert_list(nlohmann::json& extra, const std::vector<InstalledPlugin>& plugins, std::size_t m) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < m && i < plugins.size(); ++i) list.push_back(plugin_json(plugins[i]));
  extra["agent_plugins"] = std::move(list);
}

bool fits_budget(const nlohmann::json& extra) { return platform::json::text(extra).size() <= kExtraBudgetBytes; }

nlohmann::json build_extra(const DeviceSnapshot& snapshot) {
  const std::size_t plugin_count = snapshot.plugins.size();
  nlohmann::json extra = nlohmann::json::object();
  extra["agent_plugins_total"] = plugin_count;
  extra["agent_plugins_truncated"] = false;
  if (snapshot.extensions) {
    extra["blender_extensions_total"] = snapshot.extensions->total;
    extra["blender_extensions_truncated"] = false;
  }
  insert_list(extra, snapshot.plugins, plugin_count);
  if (snapshot.extensions) {
    const auto& entries = snapshot.extensions->entries;
    std::size_t k = entries.size();
    for (;;) {
      nlohmann::json list = nlohmann::json::array();
      for (std::size_t i = 0; i < k; ++i) list.push_back(extension_json(entries[i]));
      extra["blender_extensions"] = std::move(list);
      if (fits_budget(extra) || k == 0) break;
      --k;
    }
    extra["blender_extensions_truncated"] = k < snapshot.extensions->total;
  }
  if (!fits_budget(extra)) {
    std::size_t m = plugin_count;
    for (;;) {
      insert_list(extra, snapshot.plugins, m);
      if (fits_budget(extra) || m == 0) break;
      --m;
    }
    extra["agent_plugins_truncated"] = m < plugin_count;
  }
  return extra;
}

nlohmann::json build_event_body(std::string_view event_type, const DeviceSnapshot& s, nlohmann::json extra) {
  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = text_or_null(s.app_version);
  body["arch"] = s.arch;
  body["client_event_id"] = sentry::uuid_v4();
  body["event_type"] = std::string(event_type);
  body["extra"] = std::move(extra);
  body["hostname"] = text_or_null(s.hostname);
  body["mac_address"] = text_or_null(s.mac_address);
  body["machine_uid"] = text_or_null(s.machine_uid);
  body["os"] = s.os;
  body["os_version"] = text_or_null(s.os_version);
  return body;
}

asio::awaitable<void> deliver(std::string event_type, std::string install_id, DeviceSnapshot snapshot,
                              std::optional<std::string> access_token) {
  nlohmann::json extra = build_extra(snapshot);
  if (snapshot.extensions) {
    sentry::Breadcrumb crumb;
    crumb.category = "blender.extensions";
    crumb.level = sentry::Level::Info;
    crumb.data = nlohmann::json{{"total", snapshot.extensions->total},
                                {"truncated", extra["blender_extensions_truncated"]},
                                {"plugin_count", snapshot.plugins.size()}};
    sentry::add_breadcrumb(std::move(crumb));
  }
  const nlohmann::json body = build_event_body(event_type, snapshot, std::move(extra));
  http::Request request;
  request.method = "POST";
  request.url = upload_internal::join_base(auth::resolved_api_base_url(), kEventsPath);
  request.headers.push_back({"X-Install-Id", install_id});
  request.headers.push_back({"Content-Type", "application/json"});
  if (access_token && !access_token->empty()) request.headers.push_back({"Authorization", "Bearer " + *access_token});
  request.body = platform::json::text(body);
  auto client = auth::http_client();
  // The answer's body is never read: it is dropped as it comes.
  auto op = client->async_send(std::move(request), http::BodyLimit::passed_through(), asio::use_awaitable);
  http::Result result = co_await std::move(op);
  if (!result) {
    log::debug(kLogTarget, "[device-events] {} failed: {}", event_type, result.error().message);
  } else if (result->status >= 200 && result->status <= 299) {
    log::info(kLogTarget, "[device-events] {} recorded ({})", event_type, upload_internal::status_text(result->status));
  } else {
    log::debug(kLogTarget, "[device-events] {} non-2xx: {}", event_type, upload_internal::status_text(result->status));
  }
}

asio::awaitable<void> send(std::string event_type, platform::desktop::AppHandle app,
                           std::optional<std::string> access_token) {
  auto id = install_id::ensure_install_id(app);
  if (!id) {
    log::debug(kLogTarget, "[device-events] {} skipped; install id unavailable: {}", event_type, id.error());
    co_return;
  }
  auto job = [app] { return collect(app); };
  auto collecting = async_runtime().spawn_blocking(std::move(job));
  auto snapshot = co_await collecting.join();
  if (!snapshot) {
    log::debug(kLogTarget, "[device-events] {} skipped; collect failed: {}", event_type, snapshot.error().message);
    co_return;
  }
  co_await deliver(std::move(event_type), std::move(*id), std::move(*snapshot), std::move(access_token));
}

void spawn(std::string_view event_type, const platform::desktop::AppHandle& app,
           std::optional<std::string> access_token) {
  async_runtime().spawn(send(std::string(event_type), app, std::move(access_token)));
}

}  // namespace app_lib::core::logging::device_events
