// Names that designate a repository's dot directory. The dot directory is
// never tracked, staged, scanned or addressed, so every name that comes from a
// working tree or from a user is tested here first.
#pragma once

#include <optional>
#include <string_view>

namespace vorn_revision::repository {

// The rest of `data` behind `prefix`, compared ASCII-case-insensitively.
std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view data, std::string_view prefix);

// When `data` starts (ASCII-case-insensitively) with `stem`, then "~" and at
// least one decimal digit: the rest behind the digits (the 8.3 short form).
std::optional<std::string_view> strip_short_name(std::string_view data, std::string_view stem);

// True when `rest` is empty, only blanks and dots, or continues with ":" after
// a run of blanks and dots: forms that other file systems resolve to the stem.
bool names_the_stem_on_windows(std::string_view rest);

// True for ".vorn", the legacy ".wyv", and every spelling that resolves to
// them elsewhere (".VORN", ".vorn.", "VORN~1", ".wyv:stream"). Byte-wise,
// ASCII-only; pure.
bool is_reserved_node_name(std::string_view name);

}  // namespace vorn_revision::repository
