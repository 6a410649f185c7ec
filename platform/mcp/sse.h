#pragma once
// Server-sent events, read incrementally: bytes in as they arrive, whole
// events out. Lines end in LF, CR or CRLF; "data" lines join with LF; a
// comment line (":") is skipped; an event ends at a blank line, and one
// without data is not dispatched.
//
//   platform::mcp::SseParser parser(/*max_event_data=*/kMaxMessageBytes);
//   for (auto& ev : parser.feed(chunk)) handle(ev.event, ev.data);
//   if (parser.failure() == SseFailure::event_too_large) refuse();
//
// A stream may stay open for as long as it likes; what is bounded is what it
// makes us hold at once: one line, and the data of the event still open.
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

// Why a stream stopped being read; once failed, feed() gives no more events.
enum class SseFailure {
  none,
  line_too_long,    // a line above kMaxLine: the stream is malformed
  event_too_large,  // the open event's data lines passed the owner's limit
};

class SseParser {
 public:
  // A line longer than this ends the stream as malformed.
  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

  // An event whose data (its data lines and the line feeds that join them)
  // grows past `max_event_data` bytes ends the stream.
  explicit SseParser(std::size_t max_event_data) : max_event_data_(max_event_data) {}

  std::vector<SseEvent> feed(std::string_view bytes);
  bool failed() const { return failure_ != SseFailure::none; }
  SseFailure failure() const { return failure_; }
  std::size_t max_event_data() const { return max_event_data_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  const std::size_t max_event_data_;
  std::string pending_;
  bool after_cr_ = false;
  SseFailure failure_ = SseFailure::none;
  bool first_line_ = true;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace platform::mcp
