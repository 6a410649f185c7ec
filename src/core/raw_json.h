#pragma once
// Reading JSON without copying it: an object's named members and an array's
// elements come back as slices of the input text (their raw JSON), so a caller
// can look at a few members of a very large document and know exactly where
// each value stands in it. Every value is checked against the JSON grammar
// while it is stepped over, and a named key given twice makes the object
// unreadable (nlohmann keeps the last of two equal keys and copies the text;
// both are wrong for relayed payloads, which are only ever patched in place).
//
//   constexpr std::string_view kNames[] = {"type", "content"};
//   auto item = raw_json::read_object(text, kNames);   // none: not a readable object
//   if (item && (*item)[1]) use(*(*item)[1]);           // the raw text of "content"
//
// Slices point into the text handed in; they live as long as it does.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::raw_json {

// One slot per name, in the order of the names: the member's raw value text, or
// none when the object lacks it. Members not named are stepped over. None when
// the text is not exactly one object (white space around it is allowed), or a
// named key occurs twice.
std::optional<std::vector<std::optional<std::string_view>>> read_object(std::string_view text,
                                                                        std::span<const std::string_view> names);

// Steps over the value starting at text[pos] (pos < text.size()) by the
// caller's own reading of it: where the value ends, or none when the text
// there is not one value. The nesting limit is then the caller's to keep.
using StepValue = std::function<std::optional<std::size_t>(std::string_view text, std::size_t pos)>;

// As above, except that the value of top-level member names[stepped] is
// stepped over by `step` rather than by this reader; its slot still holds the
// slice `step` covered. A caller that walks one large member anyway (a
// request's "input") so reads its bytes once instead of twice.
std::optional<std::vector<std::optional<std::string_view>>> read_object(std::string_view text,
                                                                        std::span<const std::string_view> names,
                                                                        std::size_t stepped, const StepValue& step);

// The raw text of each element of an array, in order; none when the text is not
// exactly one array.
std::optional<std::vector<std::string_view>> read_array(std::string_view text);

// Whether the text is exactly one JSON value.
bool is_value(std::string_view text);

// The decoded content of a raw JSON string value; none when `raw` is not one
// string value.
std::optional<std::string> string_value(std::string_view raw);

// Whether a raw value is the literal null (as a slice from read_object gives it).
bool is_null(std::string_view raw);

// Where the plain run of string content from `pos` ends: the offset of the
// first '"', '\\' or control character at or after it (with `ascii_only`,
// also of the first byte of 0x80 or above), or the text's size. Large strings
// (inline images) are most of a request's bytes; this steps over them 16
// bytes at a time.
std::size_t string_run_end(std::string_view text, std::size_t pos, bool ascii_only = false);

}  // namespace app_lib::core::raw_json
