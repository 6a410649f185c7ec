/*
 * Bytes gather in pending_ until a line end, then line() folds the finished line into current_,
 * and a blank line moves that event to the caller's vector. This state outlives each call, so a
 * chunk may break anywhere. A passed limit sets failure_ for good, though events finished earlier
 * in that chunk are still returned.
 */
#include "platform/mcp/sse.h"

namespace platform::mcp {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (failed()) return out;
  for (char c : bytes) {
    if (after_cr_) {
      // The CR already ended the line; taking its LF as another end would make a blank line and
      // dispatch the event early.
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      std::string text = std::move(pending_);
      pending_.clear();
      line(text, out);
      if (failed()) return out;
      continue;
    }
    pending_ += c;
    if (pending_.size() > kMaxLine) {
      failure_ = SseFailure::line_too_long;
      pending_.clear();
      return out;
    }
  }
  return out;
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    if (has_data_) {
      // Lines "a" and "b" are held as "a\nb\n" and go out as "a\nb".
      if (current_.data.ends_with('\n')) current_.data.pop_back();
      out.push_back(std::move(current_));
    }
    // The id is reset too, so it does not carry over to the next event.
    current_ = SseEvent{};
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // What is held ends in the line feed that joins the next line: the event's
    // data, were it to end here, is that less its last byte.
    if (current_.data.size() + value.size() > max_event_data_) {
      failure_ = SseFailure::event_too_large;
      current_ = SseEvent{};
      has_data_ = false;
      return;
    }
    current_.data.append(value);
    current_.data += '\n';
    has_data_ = true;
  } else if (field == "event") {
    current_.event = value.empty() ? "message" : std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
  }
}

}  // namespace platform::mcp
