/*
 * Recognises reserved directory names by stripping a known stem, or its short form, and then
 * judging only what follows. Each step hands on a view into the caller's data, which must outlive
 * the result.
 */
#include "vorn-revision/src/repository.h"

#include "platform/text/ascii.h"

namespace vorn_revision::repository {

std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view data, std::string_view prefix) {
  if (!platform::text::starts_with_ignore_ascii_case(data, prefix)) return std::nullopt;
  return data.substr(prefix.size());
}

std::optional<std::string_view> strip_short_name(std::string_view data, std::string_view stem) {
  auto rest = strip_prefix_ignore_ascii_case(data, stem);
  if (!rest || rest->empty() || rest->front() != '~') return std::nullopt;
  size_t digits = 1;
  while (digits < rest->size() && (*rest)[digits] >= '0' && (*rest)[digits] <= '9') ++digits;
  // A bare "~" is no short name: "vorn~" is refused, while "vorn~12" leaves an empty rest.
  if (digits == 1) return std::nullopt;
  return rest->substr(digits);
}

bool names_the_stem_on_windows(std::string_view rest) {
  for (char c : rest) {
    if (c == ' ' || c == '.') continue;
    // The first other character decides: ". :x" passes, ".x" does not.
    return c == ':';
  }
  return true;
}

bool is_reserved_node_name(std::string_view name) {
  static constexpr std::string_view kReserved[] = {".wyv", ".vorn"};
  for (std::string_view reserved : kReserved) {
    if (auto rest = strip_prefix_ignore_ascii_case(name, reserved)) {
      if (names_the_stem_on_windows(*rest)) return true;
    } else if (auto short_rest = strip_short_name(name, reserved.substr(1))) {
      if (names_the_stem_on_windows(*short_rest)) return true;
    }
  }
  return false;
}

}  // namespace vorn_revision::repository
