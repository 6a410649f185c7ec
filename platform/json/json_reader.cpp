#include "platform/json/json_reader.h"

#include <fmt/format.h>

#include <vector>

namespace platform::json {

namespace {

struct TooDeep {};
struct TooManyValues {};

// Counts the values read against the caller's bound.
class ValueCount {
 public:
  explicit ValueCount(std::optional<std::size_t> max) : max_(max) {}
  void one() {
    if (max_ && ++seen_ > *max_) throw TooManyValues{};
  }

 private:
  std::optional<std::size_t> max_;
  std::size_t seen_ = 0;
};

// The tree built behind the bound, telling `watch` what opens and closes.
// As nlohmann's own builder, except that strings and keys are moved out of
// the reader rather than copied: a string of tens of megabytes is held once
// while the tree is built, not twice.
class BoundedTree {
 public:
  using json = nlohmann::json;

  BoundedTree(json& result, Watch* watch, Bounds bounds) : result_(result), watch_(watch), count_(bounds.max_values) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t& v) { return value(json(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(std::string& k) {
    if (watch_ != nullptr) watch_->key(k);
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Where a value goes: the top, the enclosing array's end or the enclosing
  // object's member of the last key (a key given twice keeps its last value).
  // A container on the stack is always its parent's last element or current
  // member, so growing the innermost one moves none of them.
  json* place(json&& v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return &result_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<json::array_t&>().push_back(std::move(v));
      return &top.get_ref<json::array_t&>().back();
    }
    json& member = top.get_ref<json::object_t&>()[std::move(key_)];
    key_.clear();
    member = std::move(v);
    return &member;
  }
  bool value(json&& v) {
    count_.one();
    place(std::move(v));
    return true;
  }
  bool open(json::value_t type) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) throw TooDeep{};
    count_.one();
    if (watch_ != nullptr) watch_->open(type == json::value_t::object);
    stack_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (watch_ != nullptr) watch_->close();
    return true;
  }

  json& result_;
  Watch* watch_;
  std::vector<json*> stack_;
  std::string key_;
  ValueCount count_;
};

// nlohmann's callback reader, rebuilt on its SAX interface behind the bound.
// Its own removes a discarded container by scanning the enclosing one at the
// end of every object, which costs the square of a wide array's length; here
// the discarded child is always the enclosing container's last element or its
// current member, so it goes in one step. The callback sees the same events,
// depths and values; unlike nlohmann's, it also sees the events inside a
// container it discarded, so a caller that tracks where it stands never loses
// count.
class CallbackTree {
 public:
  using json = nlohmann::json;
  using Event = json::parse_event_t;

  CallbackTree(json& result, const json::parser_callback_t& callback, Bounds bounds)
      : result_(result), callback_(callback), count_(bounds.max_values) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t& v) { return value(json(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object, Event::object_start); }
  bool key(std::string& k) {
    Frame& top = frames_.back();
    json name(k);
    top.key_kept = callback_(depth(), Event::key, name);
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return close(Event::object_end); }
  bool start_array(std::size_t) { return open(json::value_t::array, Event::array_start); }
  bool end_array() { return close(Event::array_end); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    json* container = nullptr;  // null: this container is not kept
    std::string key;            // objects: the member being read
    bool key_kept = true;
  };

  int depth() const { return static_cast<int>(frames_.size()); }

  // Where a kept value goes: the top, the enclosing array's end or the
  // enclosing object's current member; null when it is not kept.
  json* place(json&& v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return &result_;
    }
    Frame& top = frames_.back();
    if (top.container == nullptr) return nullptr;
    if (top.container->is_array()) {
      top.container->push_back(std::move(v));
      return &top.container->back();
    }
    if (!top.key_kept) return nullptr;
    json& member = (*top.container)[top.key];
    member = std::move(v);
    return &member;
  }

  // The value just closed or refused, taken back out of where it went.
  void unplace() {
    if (frames_.empty()) {
      result_ = json(json::value_t::discarded);
      return;
    }
    Frame& top = frames_.back();
    if (top.container->is_array()) {
      top.container->erase(top.container->size() - 1);
    } else {
      top.container->erase(top.key);
    }
  }

  bool value(json v) {
    count_.one();
    const bool inside_kept = frames_.empty() || frames_.back().container != nullptr;
    if (!callback_(depth(), Event::value, v) || !inside_kept) return true;
    place(std::move(v));
    return true;
  }

  bool open(json::value_t type, Event event) {
    if (depth() >= kMaxDepth) throw TooDeep{};
    count_.one();
    json marker(json::value_t::discarded);
    const bool kept = callback_(depth(), event, marker);
    json* container = kept ? place(json(type)) : nullptr;
    frames_.push_back(Frame{.container = container});
    return true;
  }

  bool close(Event event) {
    json* container = frames_.back().container;
    frames_.pop_back();
    if (container == nullptr) {
      json discarded(json::value_t::discarded);
      (void)callback_(depth(), event, discarded);
      return true;
    }
    if (!callback_(depth(), event, *container)) unplace();
    return true;
  }

  json& result_;
  const json::parser_callback_t& callback_;
  std::vector<Frame> frames_;
  ValueCount count_;
};

template <class Read>
std::expected<nlohmann::json, ReadError> guarded(Bounds bounds, Read read) {
  try {
    return read();
  } catch (const TooDeep&) {
    return std::unexpected(ReadError{.message = too_deep_message(), .kind = ReadErrorKind::too_deep});
  } catch (const TooManyValues&) {
    return std::unexpected(
        ReadError{.message = too_many_values_message(*bounds.max_values), .kind = ReadErrorKind::too_many_values});
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(ReadError{.message = e.what(), .byte = e.byte});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReadError{.message = e.what()});
  }
}

}  // namespace

std::string too_deep_message() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

std::string too_many_values_message(std::size_t max_values) { return fmt::format("more than {} values", max_values); }

std::expected<nlohmann::json, ReadError> parse_watched(std::string_view text, Watch* watch, Bounds bounds) {
  return guarded(bounds, [&] {
    nlohmann::json result;
    BoundedTree tree(result, watch, bounds);
    nlohmann::json::sax_parse(text.begin(), text.end(), &tree);
    return result;
  });
}

std::expected<nlohmann::json, ReadError> parse(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                                               Bounds bounds) {
  if (callback == nullptr) return parse_watched(text, nullptr, bounds);
  return guarded(bounds, [&] {
    nlohmann::json result(nlohmann::json::value_t::discarded);
    CallbackTree tree(result, callback, bounds);
    nlohmann::json::sax_parse(text.begin(), text.end(), &tree);
    // As nlohmann's: a top value the callback discarded reads as null.
    if (result.is_discarded()) result = nullptr;
    return result;
  });
}

std::expected<nlohmann::json, ReadError> parse(std::string_view text, Bounds bounds) {
  return parse_watched(text, nullptr, bounds);
}

nlohmann::json parse_or_discarded(std::string_view text, const nlohmann::json::parser_callback_t& callback,
                                  Bounds bounds) {
  auto value = parse(text, callback, bounds);
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace platform::json
