#pragma once
// JSON text for anything the program sends or writes, with every string that
// is not UTF-8 shown with U+FFFD in place of its bad bytes. nlohmann's plain
// dump() throws on such a string, and one file name from the disk or one
// stray byte from a peer would then lose the whole answer or event.
//
//   r.body = platform::json::text(value);
//   std::string pretty = platform::json::text(doc, /*indent=*/2);
#include <string>

namespace platform::json {

template <class Json>
[[nodiscard]] std::string text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace platform::json
