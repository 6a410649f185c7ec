#pragma once
// JSON text for anything the program sends or writes, with every string that
// is not UTF-8 shown with U+FFFD in place of its bad bytes. nlohmann's plain
// dump() throws on such a string, and one file name from the disk or one
// stray byte from a peer would then lose the whole answer or event.
//
//   r.body = platform::json::text(value);
//   std::string pretty = platform::json::text(doc, /*indent=*/2);
//   log::info(kTarget, "answer: {}", platform::json::text_head(reply, {.max_bytes = 4096}));
//
// text_head writes the head of a value's text alone: a value a peer sent may
// be tens of megabytes, and its whole text, only to be cut for a log line,
// cost as much again.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::json {

template <class Json>
[[nodiscard]] std::string text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

struct HeadOptions {
  std::size_t max_bytes = 0;  // of the text kept; one cut is followed by "…"
  int indent = -1;            // as text()
};

namespace detail {

// Keeps the first bytes it is handed and stops the writer after them.
class HeadAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};
  HeadAdapter(std::string& out, std::size_t max) : out_(out), max_(max) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    const std::size_t room = max_ - out_.size();
    out_.append(s, std::min(room, length));
    if (length > room) throw Full{};
  }

 private:
  std::string& out_;
  const std::size_t max_;
};

}  // namespace detail

// As text(value, indent), cut after `max_bytes` bytes (and then marked with
// "…"); the rest is never written out.
template <class Json>
[[nodiscard]] std::string text_head(const Json& value, HeadOptions options) {
  std::string out;
  auto adapter = std::make_shared<detail::HeadAdapter>(out, options.max_bytes);
  nlohmann::detail::serializer<Json> writer(adapter, ' ', Json::error_handler_t::replace);
  try {
    writer.dump(value, options.indent >= 0, /*ensure_ascii=*/false,
                static_cast<unsigned int>(std::max(options.indent, 0)));
  } catch (const detail::HeadAdapter::Full&) {
    // Cut on a character's boundary, so the head stays UTF-8.
    std::size_t lead = out.size();
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(out[lead - 1]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (lead - 1 + length > out.size()) out.resize(lead - 1);
    }
    out += "\u2026";
  }
  return out;
}

}  // namespace platform::json
