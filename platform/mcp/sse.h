#pragma once
// Server-sent events, read incrementally: bytes in as they arrive, whole
// events out. Lines end in LF, CR or CRLF; "data" lines join with LF; a
// comment line (":") is skipped; an event ends at a blank line, and one
// without data is not dispatched.
//
//   platform::mcp::SseParser parser;
//   for (auto& ev : parser.feed(chunk)) handle(ev.event, ev.data);
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mcp {

struct SseEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

class SseParser {
 public:
  // A line longer than this ends the stream as malformed (see failed()).
  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

  std::vector<SseEvent> feed(std::string_view bytes);
  bool failed() const { return failed_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::string pending_;
  bool after_cr_ = false;
  bool failed_ = false;
  bool first_line_ = true;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace platform::mcp
