// The listener's start request and the coding agent's configuration destination.
#include <charconv>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/facts/small_file.h"
#include "src/core/auth/brellix_listener.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_listener {

namespace {

using nlohmann::json;
using Class = RarurRouteDestinationClass;

BrellixListenerCommandError plain_request_error(ListenerErrorCode code) {
  return BrellixListenerCommandError::plain(code);
}

// "http://127.0.0.1:<digits>" + suffix with a decimal port 0..65535.
std::optional<std::uint32_t> loopback_port_of(std::string_view url, std::string_view suffix) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix) || !url.ends_with(suffix) || url.size() < kPrefix.size() + suffix.size()) {
    return std::nullopt;
  }
  auto digits = url.substr(kPrefix.size(), url.size() - kPrefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v > 65535) return std::nullopt;
  return v;
}

bool home_ok(std::string_view home) {
  if (home.empty() || home.size() > 4096) return false;
  if (utf8::trim(home).size() != home.size()) return false;
  if (brellix_transport::has_control(home)) return false;
  if (home.starts_with("//") || !home.starts_with("/")) return false;
  return !brellix_transport::has_dot_dot_component(home);
}

bool socket_arg_ok(std::string_view p) {
  if (p.empty() || p.size() > 4096) return false;
  if (utf8::trim(p).size() != p.size() || brellix_transport::has_control(p)) return false;
  if (p.find("://") != std::string_view::npos || p.starts_with("//") || !p.starts_with("/")) return false;
  auto slash = p.rfind('/');
  if (p.substr(slash + 1) != kSocketFileName) return false;
  return !brellix_transport::has_dot_dot_component(p);
}

std::optional<std::uint64_t> u64_member(const json& value, const char* key, std::string& error) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    error = fmt::format("invalid type: {}, expected u64", it->is_string() ? "string" : it->type_name());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

}  // namespace

std::expected<ScopedTokenCommandIpc, std::string> ScopedTokenCommandIpc::from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type, expected struct ScopedTokenCommandIpc"));
  ScopedTokenCommandIpc out;
  auto command = value.find("command");
  if (command == value.end()) return std::unexpected(std::string("missing field `command`"));
  if (!command->is_string()) return std::unexpected(std::string("invalid type for `command`, expected a string"));
  out.command = command->get<std::string>();
  if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_array()) return std::unexpected(std::string("invalid type for `args`, expected a sequence"));
    for (const auto& a : *args) {
      if (!a.is_string()) return std::unexpected(std::string("invalid type for `args`, expected a string"));
      out.args.push_back(a.get<std::string>());
    }
  }
  std::string error;
  out.timeout_ms = u64_member(value, "timeoutMs", error);
  if (!error.empty()) return std::unexpected(error);
  out.refresh_interval_ms = u64_member(value, "refreshIntervalMs", error);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

Class classify_config_destination(std::string_view text, std::uint16_t port) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    // toml++ reports a syntax error only by exception; it stays here.
    return Class::Unparseable;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto* providers = doc.get_as<toml::table>("model_providers");
  if (providers == nullptr || providers->empty()) return Class::MissingConfig;
  if (providers->size() > 1) return Class::MultipleProviders;
  // The iterator owns the pair it hands out: keep it alive while reading.
  auto first = providers->begin();
  const std::string id(first->first.str());
  auto* provider = first->second.as_table();
  if (provider == nullptr) return Class::Unparseable;
  auto* base_url = provider->get_as<std::string>("base_url");
  if (base_url == nullptr) return Class::MissingConfig;
  if (base_url->get() != base + "/v1")
    return loopback_port_of(base_url->get(), "/v1") ? Class::LoopbackWrongPort : Class::NonLoopback;
  auto* selected = doc.get_as<std::string>("model_provider");
  if (selected == nullptr) return Class::MissingConfig;
  if (selected->get() != id) return Class::NonLoopback;
  auto* chatgpt = doc.get_as<std::string>("chatgpt_base_url");
  if (chatgpt == nullptr) return Class::MissingConfig;
  constexpr std::string_view kUnsupported = "/chatgpt-unsupported";
  if (chatgpt->get() == base + std::string(kUnsupported)) return Class::LoopbackExpected;
  auto other = loopback_port_of(chatgpt->get(), kUnsupported);
  return other && *other != port ? Class::LoopbackWrongPort : Class::NonLoopback;
}

Class classify_config_file(const std::filesystem::path& file, std::uint16_t port) {
  auto text = platform::facts::read_small_file(file, kMaxConfigBytes);
  // Bytes that are not UTF-8 are no text at all: unread, not a TOML error.
  if (!text || !utf8::valid(*text)) return Class::MissingConfig;
  return classify_config_destination(*text, port);
}

Expected<void> validate_start_request(const BrellixListenerStartRequest& request, std::optional<std::uint16_t> port) {
  if (!home_ok(request.rarur_home)) return std::unexpected(plain_request_error(ListenerErrorCode::invalid_rarur_home));
  if (!port) return std::unexpected(plain_request_error(ListenerErrorCode::invalid_provider_destination));
  const Class cls = classify_config_file(std::filesystem::path(request.rarur_home) / "config.toml", *port);
  logging::sentry_init::capture_rarur_route_destination_family(cls, logging::sentry_init::kRouteDestinationFamily);
  if (cls != Class::LoopbackExpected)
    return std::unexpected(plain_request_error(ListenerErrorCode::invalid_provider_destination));
  if (request.rarur_pid == 0) return std::unexpected(plain_request_error(ListenerErrorCode::invalid_rarur_process));
  if (!brellix_broker::validate_helper_path(request.scoped_token_command.command)) {
    return std::unexpected(plain_request_error(ListenerErrorCode::invalid_helper_command));
  }
  const auto& args = request.scoped_token_command.args;
  if (args.size() != 1 || !socket_arg_ok(args[0]))
    return std::unexpected(plain_request_error(ListenerErrorCode::invalid_endpoint));
  const auto& t = request.scoped_token_command;
  if (t.refresh_interval_ms && (*t.refresh_interval_ms < 1 || *t.refresh_interval_ms > 900'000)) {
    return std::unexpected(plain_request_error(ListenerErrorCode::invalid_timing));
  }
  if (t.timeout_ms && (*t.timeout_ms < 1 || *t.timeout_ms > 30'000)) {
    return std::unexpected(plain_request_error(ListenerErrorCode::invalid_timing));
  }
  return {};
}

}  // namespace app_lib::core::auth::brellix_listener
