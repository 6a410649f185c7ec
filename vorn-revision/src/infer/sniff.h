// Names the type of a content by its leading bytes, from a small table of
// magic numbers: images, audio, video, archives, documents, fonts,
// executables and the 3D formats a scene folder holds, plus three text types
// ("text/html", "text/xml", "text/x-shellscript"). Plain text has no magic
// number and is left unnamed, so the caller's own text test decides it:
//
//   auto type = sniff_mime(prefix);   // "image/png", or none
//
// Only signatures long enough not to be mistaken for text are listed: a
// two-letter tag such as "BM" or "MZ" needs more of its header to match.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn_revision::infer::sniff {

std::optional<std::string_view> sniff_mime(std::span<const uint8_t> prefix);

}  // namespace vorn_revision::infer::sniff
