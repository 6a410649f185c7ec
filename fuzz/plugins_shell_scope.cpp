// Scope entries and call arguments of the shell plugin: a JSON value whose
// first element is a scope entry (also read as the plugin's configuration)
// and whose second is the call's "args" (a text is also read as an output
// encoding's label and decoded with it). A JSON object is read as written
// text instead: a scope entry, and a "plugins" object with a "shell" entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/text/web_encoding.h"
#include "plugins/shell/shell.h"

namespace {

// Two path variables name folders; the rest stay as written.
std::optional<std::filesystem::path> base_directory(std::string_view variable) {
  if (variable == "$RESOURCE") return "/res";
  if (variable == "$HOME") return "/home/user";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)plugins::shell::convert_entry(value, base_directory, text);
    if (auto shell = value.find("shell"); shell != value.end()) {
      (void)plugins::shell::open_pattern_from_config(*shell, text);
    }
    return 0;
  }
  if (!value.is_array() || value.size() != 2) return 0;
  if (auto pattern = plugins::shell::open_pattern_from_config(value[0]); pattern) {
    (void)plugins::shell::make_open_scope(*pattern);
  }
  if (value[1].is_string()) {
    const auto text = value[1].get<std::string>();
    if (auto encoding = platform::text::encoding_for_label(text)) (void)platform::text::decode(text, *encoding);
  }
  auto entry = plugins::shell::convert_entry(value[0], base_directory);
  auto args = plugins::shell::read_execute_args(value[1]);
  if (!entry || !args) return 0;
  auto prepared = plugins::shell::prepare({*entry}, {}, entry->name, *args);
  // A refusal never runs anything; an accepted call runs the entry's program.
  if (prepared && prepared->program != entry->program) std::abort();
  (void)plugins::shell::prepare({*entry}, {*entry}, entry->name, *args);
  return 0;
}
