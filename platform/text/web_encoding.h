// Text encodings by their web labels: the one table that turns a label a
// caller or a document gives ("utf8", "latin1", "Shift_JIS", " UTF-16LE ")
// into an encoding, and the decoder for it. Labels compare with ASCII white
// space around them ignored and ASCII case ignored, the way browsers read a
// page's charset, so "latin1" and "us-ascii" both mean windows-1252.
//
//   auto enc = platform::text::encoding_for_label("latin1");   // windows-1252
//   std::string text = platform::text::decode(bytes, *enc);    // U+FFFD for bad bytes
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

struct WebEncoding {
  std::string_view name;       // the encoding's own name: "UTF-8", "windows-1252", "Shift_JIS", …
  std::string_view converter;  // the ICU converter decoding it; empty for the two decoded here
};

// None when the text is no label of any encoding.
[[nodiscard]] std::optional<WebEncoding> encoding_for_label(std::string_view label);

// Decodes the whole of `bytes` into UTF-8; every malformed or unmapped
// sequence becomes U+FFFD. No byte-order mark is removed: that is the
// caller's rule.
[[nodiscard]] std::string decode(std::string_view bytes, const WebEncoding& encoding);

}  // namespace platform::text
