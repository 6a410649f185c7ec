#pragma once
// One command call from a webview: its name, the caller (webview and window
// labels, page origin), a JSON payload or a raw body with headers, and the
// one-shot resolver that answers the calling promise.
//
// Arguments are taken with the framework's extraction, whose error texts are
// what the web interface receives:
//
//   auto path = desktop::arg<std::string>(inv, "path");
//   if (!path) return inv.resolver.reject(path.error());
//   auto state = desktop::state<AppState>(inv, "state");
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/desktop/app.h"

namespace platform::desktop {

using Bytes = std::vector<std::uint8_t>;

// Request headers; names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Where the calling page came from: the application's own content, or a
// remote page with its URL.
struct Origin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::string url;
  bool is_local() const { return kind == Kind::local; }
  static Origin from_url(std::string_view page_url);
};

using InvokeBody = std::variant<nlohmann::json, Bytes>;

struct InvokeResponse {
  bool ok = true;
  // JSON value, or raw bytes for commands that answer a byte buffer.
  std::variant<nlohmann::json, Bytes> body;
  // When set, the JSON value as the page receives it, members in the order
  // the command wrote them; `body` then holds the same value.
  std::optional<std::string> text;
};

// Success value or error value of a command, both JSON (errors are mostly
// strings).
using CommandResult = std::expected<nlohmann::json, nlohmann::json>;
// The same for an answer whose member order is part of its form: the success
// value as its owner wrote it.
using TextResult = std::expected<JsonText, nlohmann::json>;

// The reply channel to the calling promise; answers once, later answers are
// ignored. Copies share the one answer.
class Resolver {
 public:
  using Sink = std::function<void(InvokeResponse)>;
  Resolver() = default;
  explicit Resolver(Sink sink);

  void resolve(nlohmann::json value) const;
  void resolve_bytes(Bytes bytes) const;
  // An answer whose member order is part of its form; text that is not JSON
  // rejects the call instead.
  void resolve_text(JsonText value) const;
  void reject(nlohmann::json error) const;
  void reject(const std::string& message) const { reject(nlohmann::json(message)); }
  void reject(const char* message) const { reject(nlohmann::json(message)); }
  void respond(CommandResult result) const;
  void respond(TextResult result) const;
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> used{false};
    Sink sink;
  };
  void send(InvokeResponse response) const;
  std::shared_ptr<State> state_;
};

// The scope values of the permission entries that admitted a plugin command,
// in entry order, and its plugin's plugin-wide scope.
struct ResolvedAccess {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  std::vector<nlohmann::json> global_allow;
  std::vector<nlohmann::json> global_deny;
  // Beside each list, its values as the configuration wrote them (same
  // length; empty for a value built in code): a scope entry with a key given
  // twice shows only here.
  std::vector<std::string> allow_text;
  std::vector<std::string> deny_text;
  std::vector<std::string> global_allow_text;
  std::vector<std::string> global_deny_text;
};

struct Invoke {
  std::string command;
  Webview webview;
  InvokeBody body = nlohmann::json::object();
  Headers headers;
  Origin origin;
  Resolver resolver;
  ResolvedAccess access;
  // The call's message as the page wrote it, with the arguments under
  // "payload"; parsed arguments keep only the last of two equal keys, so a
  // command that must refuse a repeated member reads this text. Absent for a
  // raw-body call.
  std::shared_ptr<const std::string> message_text;

  AppHandle app() const { return webview.app(); }
  // For "plugin:store|get": "store" and "get"; empty for application commands.
  std::string_view plugin_name() const;
  std::string_view plugin_command() const;
};

// ---------------------------------------------------------------------------
// Argument extraction.

namespace detail {

// A JSON text read for the page: its value, and the text with every
// character outside ASCII escaped, so it is a script expression on any engine.
struct PageJson {
  nlohmann::json value;
  std::string page_text;
};
[[nodiscard]] std::expected<PageJson, std::string> read_json_text(const JsonText& text);
// A value written for the page, ASCII only.
std::string page_text(const nlohmann::json& value);
// A JSON answer as the page receives it: the text the command wrote when it
// wrote one, else its value written for the page. Not for byte answers.
std::string answer_page_text(const InvokeResponse& response);

// The JSON value under the key, or the missing-key / bytes-payload text.
[[nodiscard]] std::expected<const nlohmann::json*, std::string> payload_value(const Invoke& inv, std::string_view key);
std::string invalid_args(const Invoke& inv, std::string_view key, std::string_view why);
std::string state_not_managed(const Invoke& inv, std::string_view key);
std::string json_kind(const nlohmann::json& j);
// Conversion errors in one wording: "invalid type: string \"x\", expected u32".
std::string invalid_type(const nlohmann::json& j, std::string_view expected);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_floating_point_v<T>)
    return "f64";
  else
    return "a value";
}

template <class T>
[[nodiscard]] std::expected<T, std::string> convert(const nlohmann::json& j) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return j;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) return T{};
    auto inner = convert<typename T::value_type>(j);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    return j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    return j.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_type(j, type_name<T>()));
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return std::unexpected(invalid_type(j, type_name<T>()));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_type(j, type_name<T>()));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_type(j, type_name<T>()));
      }
      return static_cast<T>(v);
    }
    return std::unexpected(invalid_type(j, type_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(invalid_type(j, "f64"));
    return j.get<T>();
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& item : j) {
      auto v = convert<typename T::value_type>(item);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto v = convert<typename T::mapped_type>(it.value());
      if (!v) return std::unexpected(v.error());
      out.emplace(it.key(), std::move(*v));
    }
    return out;
  } else {
    // Records with their own from_json.
    try {
      return j.get<T>();
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
      return std::unexpected(what);
    }
  }
}

}  // namespace detail

// A named argument of the JSON payload, converted to T. An absent key is an
// error unless T is std::optional (absent and null both give nullopt).
template <class T>
[[nodiscard]] std::expected<T, std::string> arg(const Invoke& inv, std::string_view key) {
  auto v = detail::payload_value(inv, key);
  if (!v) {
    if constexpr (detail::is_optional<T>::value) {
      if (!std::holds_alternative<Bytes>(inv.body)) return T{};
    }
    return std::unexpected(v.error());
  }
  auto converted = detail::convert<T>(**v);
  if (!converted) return std::unexpected(detail::invalid_args(inv, key, converted.error()));
  return converted;
}

// A managed value by type; the key shows only in the error text.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> state(const Invoke& inv, std::string_view key = "state") {
  auto s = inv.app().template try_state<T>();
  if (!s) return std::unexpected(detail::state_not_managed(inv, key));
  return s;
}

// A callback channel that the page created and passed under the key.
[[nodiscard]] std::expected<Channel, std::string> channel_arg(const Invoke& inv, std::string_view key);

// The raw body of a raw-body call, or nothing for a JSON payload.
const Bytes* raw_body(const Invoke& inv);

// Text for a channel reference in a payload, as the page's bridge writes it.
std::string channel_reference(std::uint32_t id);

}  // namespace platform::desktop
