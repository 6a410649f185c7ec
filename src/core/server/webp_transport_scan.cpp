// Locating the image URLs of a Responses request without parsing it whole.
#include <array>

#include "src/core/raw_json.h"
#include "src/core/server/webp_transport.h"

namespace app_lib::core::server::webp_transport {

namespace {

namespace rj = core::raw_json;

constexpr std::array<std::string_view, 1> kRequest = {"input"};
// The order fixes the indices used below: 0 is type, 1 content, 2 output.
constexpr std::array<std::string_view, 3> kItem = {"type", "content", "output"};
constexpr std::array<std::string_view, 2> kPart = {"type", "image_url"};

// An optional text member: absent, null, or a string; anything else makes the
// whole view unreadable.
bool optional_text(const std::optional<std::string_view>& raw, std::optional<std::string>& out) {
  if (!raw || rj::is_null(*raw)) return true;
  out = rj::string_value(*raw);
  return out.has_value();
}

}  // namespace

// An empty list means a readable request without image parts; nullopt means the request or its
// input could not be read. Deeper down, an unreadable item or part is skipped alone and the rest
// still count.
std::optional<std::vector<ByteRange>> image_url_ranges(std::string_view text) {
  auto request = rj::read_object(text, kRequest);
  if (!request) return std::nullopt;
  std::vector<ByteRange> ranges;
  const auto& input = (*request)[0];
  if (!input || rj::is_null(*input)) return ranges;
  auto items = rj::read_array(*input);
  if (!items) return std::nullopt;

  for (std::string_view raw_item : *items) {
    auto item = rj::read_object(raw_item, kItem);
    if (!item) continue;
    std::optional<std::string> type;
    if (!optional_text((*item)[0], type) || !type) continue;
    std::optional<std::string_view> field;
    if (*type == "message") {
      field = (*item)[1];
    } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
      field = (*item)[2];
    } else {
      continue;
    }
    // A string-valued content or output carries no parts.
    if (!field || rj::is_null(*field) || !field->starts_with('[')) continue;
    auto parts = rj::read_array(*field);
    if (!parts) continue;
    for (std::string_view raw_part : *parts) {
      auto part = rj::read_object(raw_part, kPart);
      if (!part) continue;
      std::optional<std::string> part_type;
      // An absent or null type leaves part_type empty, which also compares unequal and skips the
      // part.
      if (!optional_text((*part)[0], part_type) || part_type != "input_image") continue;
      const auto& url = (*part)[1];
      if (!url || url->size() < 2 || url->front() != '"' || url->back() != '"') continue;
      // The raw value must be a slice of text, not a copy, for this pointer difference to be an
      // offset. The range leaves out the quotes: an 8-byte value "data:x" at offset 100 gives 101
      // to 107, its six inner characters.
      auto offset = static_cast<std::size_t>(url->data() - text.data());
      ranges.push_back({offset + 1, offset + url->size() - 1});
    }
  }
  return ranges;
}

}  // namespace app_lib::core::server::webp_transport
