/*
 * Carries a command call's data between the page's text form and C++ values. Arguments come out of
 * the payload through payload_value, whose failures are returned as error text, not thrown.
 * Answers go the other way through Resolver: every resolve, reject and respond variant ends in
 * send, which lets one answer through to the sink. Text answers are parsed first and kept beside
 * their value, so answer_page_text can prefer the command's own wording over a fresh dump.
 */
#include "platform/desktop/invoke.h"

#include <charconv>
#include <fmt/format.h>

#include "platform/json/json_reader.h"
#include "platform/text/ascii.h"

namespace platform::desktop {

namespace {

using platform::text::eq_ignore_ascii_case;

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace

namespace detail {

// Copies the text byte by byte, so spacing, member order and repeated keys survive, and rewrites
// just the characters outside ASCII.
std::expected<PageJson, std::string> read_json_text(const JsonText& text) {
  // The parse also proves the text valid UTF-8, which the escaping relies on.
  auto value = platform::json::parse_or_discarded(text.text);
  // This check must come before the loop, which decodes lead and continuation bytes without
  // validating them.
  if (value.is_discarded()) return std::unexpected(std::string("the answer is not JSON text"));
  PageJson out{std::move(value), {}};
  out.page_text.reserve(text.text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.text.data());
  const std::size_t n = text.text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.page_text.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Outside ASCII only string contents occur, where a \u escape means the same.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.page_text += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out.page_text += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

std::string page_text(const nlohmann::json& value) {
  // With the replace handler, a string holding invalid UTF-8 gets replacement characters; the
  // default handler would throw here.
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

std::string answer_page_text(const InvokeResponse& response) {
  // The text has to win over the body, since dumping the value would lose the member order the
  // command chose. A bytes body without text gives an empty string.
  if (response.text) return *response.text;
  const auto* value = std::get_if<nlohmann::json>(&response.body);
  return value ? page_text(*value) : std::string();
}

}  // namespace detail

// The first match in insertion order wins when a name was added twice. The returned view points
// into items_, so a later add may invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (eq_ignore_ascii_case(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Origin Origin::from_url(std::string_view page_url) {
  Origin o;
  // The slash is part of the prefix test so that a longer host or port which merely begins with
  // the application's origin counts as remote.
  o.url = std::string(page_url);
  // Our own content: the page origin, or no page at all (an embedded caller).
  if (page_url.empty() || page_url == kAppOrigin || page_url.starts_with(std::string(kAppOrigin) + "/")) {
    o.kind = Kind::local;
  } else {
    o.kind = Kind::remote;
  }
  return o;
}

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Resolver::send(InvokeResponse response) const {
  // The exchange sets the flag and reads its old value in one step, so of several threads
  // answering at once just one sees false and goes on. A default-constructed resolver has no state
  // and drops the answer.
  if (!state_ || state_->used.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(response));
}

void Resolver::resolve(nlohmann::json value) const { send(InvokeResponse{true, std::move(value)}); }
void Resolver::resolve_bytes(Bytes bytes) const { send(InvokeResponse{true, std::move(bytes)}); }
void Resolver::resolve_text(JsonText value) const {
  auto read = detail::read_json_text(value);
  // Nothing has been sent yet at this point, so the rejection can still take the single answer.
  if (!read) return reject(read.error());
  send(InvokeResponse{true, std::move(read->value), std::move(read->page_text)});
}
void Resolver::reject(nlohmann::json error) const { send(InvokeResponse{false, std::move(error)}); }
void Resolver::respond(CommandResult result) const {
  if (result) {
    resolve(std::move(*result));
  } else {
    reject(std::move(result.error()));
  }
}
void Resolver::respond(TextResult result) const {
  if (result) {
    resolve_text(std::move(*result));
  } else {
    reject(std::move(result.error()));
  }
}
// True as soon as an answer has claimed the flag, which may be shortly before the sink has run. A
// default-constructed resolver reports false.
bool Resolver::answered() const { return state_ && state_->used.load(); }

// The result is a view into command and is valid only while that string is unchanged. Without a
// bar the name is empty, just as for a command lacking the prefix.
std::string_view Invoke::plugin_name() const {
  std::string_view c = command;
  if (!c.starts_with("plugin:")) return {};
  c.remove_prefix(7);
  auto bar = c.find('|');
  return bar == std::string_view::npos ? std::string_view{} : c.substr(0, bar);
}

std::string_view Invoke::plugin_command() const {
  std::string_view c = command;
  if (!c.starts_with("plugin:")) return {};
  auto bar = c.find('|');
  // The split is at the first bar, so "plugin:a|b|c" gives the name "a" and the command "b|c".
  return bar == std::string_view::npos ? std::string_view{} : c.substr(bar + 1);
}

namespace detail {

// On success the pointer refers into inv.body, so it must not outlive the call or a change of its
// body. A payload that is not an object, such as an array, is reported as a missing key.
std::expected<const nlohmann::json*, std::string> payload_value(const Invoke& inv, std::string_view key) {
  // Tested first because std::get below would throw on a bytes body.
  if (std::holds_alternative<Bytes>(inv.body)) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.command, key));
  }
  const auto& j = std::get<nlohmann::json>(inv.body);
  if (j.is_object()) {
    auto it = j.find(std::string(key));
    if (it != j.end()) return &*it;
  }
  return std::unexpected(fmt::format("command {} missing required key {}", inv.command, key));
}

std::string invalid_args(const Invoke& inv, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, why);
}

std::string state_not_managed(const Invoke& inv, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      inv.command);
}

std::string json_kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", j.get<std::string>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Tells a wrong kind from a number out of range: 300 for "u8" reads "invalid value: integer `300`,
// expected u8", while 300 for "a string" reads "invalid type: integer `300`, expected a string".
std::string invalid_type(const nlohmann::json& j, std::string_view expected) {
  bool is_int = j.is_number_integer() || j.is_number_unsigned();
  bool wants_int = expected.size() >= 2 && (expected[0] == 'u' || expected[0] == 'i') &&
                   std::isdigit(static_cast<unsigned char>(expected[1]));
  if (is_int && wants_int) return fmt::format("invalid value: {}, expected {}", json_kind(j), expected);
  return fmt::format("invalid type: {}, expected {}", json_kind(j), expected);
}

}  // namespace detail

std::expected<Channel, std::string> channel_arg(const Invoke& inv, std::string_view key) {
  auto v = detail::payload_value(inv, key);
  if (!v) return std::unexpected(v.error());
  const auto& j = **v;
  if (j.is_string()) {
    std::string_view s = j.get_ref<const std::string&>();
    if (s.starts_with(kChannelPrefix)) {
      s.remove_prefix(kChannelPrefix.size());
      std::uint32_t id = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
      // The whole rest must be a number that fits 32 bits: "7" is accepted, while "7x" stops
      // early, "4294967296" is out of range and an empty rest has no digits. The channel is tied
      // to the webview that made the call.
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Channel(inv.webview, id);
    }
  }
  return std::unexpected(detail::invalid_args(inv, key, "invalid channel value"));
}

// Null for a JSON payload; otherwise the pointer refers into inv and lives no longer than its
// body.
const Bytes* raw_body(const Invoke& inv) { return std::get_if<Bytes>(&inv.body); }

// Writes the form that channel_arg reads back, so both must keep using the same prefix.
std::string channel_reference(std::uint32_t id) { return fmt::format("{}{}", kChannelPrefix, id); }

}  // namespace platform::desktop
