#include "src/core/filesystem/yaml_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "src/core/utf8.h"

namespace app_lib::core::filesystem::yaml_json {

namespace {

using nlohmann::json;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (s == o) return true;
  }
  return false;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<json> unsigned_from(std::string_view digits, int base, bool negative) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return json(v);
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  return json(static_cast<std::int64_t>(0 - v));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A number too large for a double ("6E666") reads as an infinity, which JSON
// cannot hold either: it becomes null, as ".inf" does.
json finite_or_null(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

// The value a plain scalar stands for; nothing when it is text.
std::optional<json> resolve_plain(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return json(nullptr);
  if (one_of(s, {"true", "True", "TRUE"})) return json(true);
  if (one_of(s, {"false", "False", "FALSE"})) return json(false);
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (all_of(body, is_digit)) {
    if (auto v = unsigned_from(body, 10, negative)) return v;
    return finite_or_null(std::strtod(std::string(s).c_str(), nullptr));
  }
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return unsigned_from(s.substr(2), 16, false);
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return unsigned_from(s.substr(2), 8, false);
  if (one_of(s,
             {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})) {
    // JSON has no infinities or NaN; they become null as in every JSON writer.
    return json(nullptr);
  }
  if (is_core_float(s)) return finite_or_null(std::strtod(std::string(s).c_str(), nullptr));
  return std::nullopt;
}

// Aliases make the loaded document a graph: an alias inside the node its
// anchor names is a cycle, and aliases of aliases expand exponentially.
// Without aliases a document has fewer nodes than its text has bytes, so the
// budget only ever refuses what aliases expand.
struct Walk {
  std::vector<YAML::Node> open;
  std::size_t nodes_left;
};
constexpr std::size_t kAliasExpansionNodes = 1'000'000;

std::expected<json, std::string> convert(const YAML::Node& node, Walk& walk);

// Escapes in a double-quoted scalar ("\xff") can make bytes that are not
// UTF-8 out of a valid stream; JSON text cannot hold them.
constexpr std::string_view kNotUtf8 = "a scalar holds bytes that are not valid UTF-8";

std::expected<std::string, std::string> key_text(const YAML::Node& key) {
  if (key.IsNull()) return std::string("null");
  if (!key.IsScalar()) return std::unexpected(std::string("mapping keys must be scalars to become JSON member names"));
  if (!utf8::valid(key.Scalar())) return std::unexpected(std::string(kNotUtf8));
  return key.Scalar();
}

// Counts documents and keeps nothing of them.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// How many documents the stream holds, counted up to `most`. The library's
// LoadAll never ends on some malformed streams (a lone ","): it keeps finding
// empty documents at the same place, so the count stops where ours does.
std::size_t documents_up_to(const std::string& text, std::size_t most) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  std::size_t n = 0;
  while (n < most && parser.HandleNextDocument(counter)) ++n;
  return n;
}

std::expected<json, std::string> convert(const YAML::Node& node, Walk& walk) {
  if (walk.nodes_left == 0) return std::unexpected(std::string("repetition limit exceeded"));
  --walk.nodes_left;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (!utf8::valid(text)) return std::unexpected(std::string(kNotUtf8));
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == kStrTag) return json(text);
      if (auto v = resolve_plain(text)) return *v;
      return json(text);
    }
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: break;
  }
  for (const auto& enclosing : walk.open) {
    if (enclosing.is(node))
      return std::unexpected(std::string("recursion limit exceeded: an alias refers to a node that contains it"));
  }
  walk.open.push_back(node);
  json out;
  if (node.IsSequence()) {
    out = json::array();
    for (const auto& item : node) {
      auto v = convert(item, walk);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
  } else {
    out = json::object();
    for (const auto& item : node) {
      auto k = key_text(item.first);
      if (!k) return std::unexpected(k.error());
      if (out.contains(*k)) return std::unexpected("duplicate mapping key \"" + *k + "\"");
      auto v = convert(item.second, walk);
      if (!v) return v;
      out[*k] = std::move(*v);
    }
  }
  walk.open.pop_back();
  return out;
}

std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Texts the emitter would write plain but that would not read back as text:
// a resolvable scalar, a document marker at the start of a line, or a text
// with a control character other than a line feed or a tab: the emitter
// writes a carriage return as it is, and the reader takes "\r\n" for a line
// break and a lone one as part of the line, so "a\r" read back as "a".
bool needs_quotes(std::string_view s) {
  const bool control = std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
  });
  return control || resolve_plain(s) || s.starts_with("---") || s.starts_with("...");
}

void emit(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: out << YAML::Null; return;
    case json::value_t::boolean: out << value.get<bool>(); return;
    case json::value_t::number_integer: out << value.get<std::int64_t>(); return;
    case json::value_t::number_unsigned: out << value.get<std::uint64_t>(); return;
    case json::value_t::number_float: out << float_text(value.get<double>()); return;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (needs_quotes(s)) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case json::value_t::array:
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case json::value_t::object:
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out << YAML::Key;
        if (needs_quotes(it.key())) out << YAML::DoubleQuoted;
        out << it.key() << YAML::Value;
        emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case json::value_t::binary: out << YAML::Null; return;
  }
}

}  // namespace

std::expected<json, std::string> parse_document(std::string_view text) {
  // The YAML library passes bytes that are not UTF-8 through into scalars;
  // JSON text cannot hold them, so the answer could not be written.
  if (!utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  const std::string stream(text);
  YAML::Node document;
  try {
    const std::size_t documents = documents_up_to(stream, 2);
    if (documents == 0)
      return std::unexpected(std::string("EOF while parsing a value: the YAML stream holds no document"));
    if (documents > 1) {
      return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    document = YAML::Load(stream);
  } catch (const YAML::Exception& e) {
    // The library reports through exceptions; they end here as the error value.
    return std::unexpected(std::string(e.what()));
  }
  try {
    Walk walk{{}, stream.size() + kAliasExpansionNodes};
    return convert(document, walk);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> to_yaml(const json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, value);
  if (!out.good()) return std::unexpected(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace app_lib::core::filesystem::yaml_json
