#include "platform/json/json_reader.h"

#include <fmt/format.h>

namespace platform::json {

namespace {

struct TooDeep {};

// nlohmann's own tree builder behind the bound, telling `watch` what opens
// and closes. nlohmann's callback reader is not used here: it scans the
// enclosing container at the end of every object, so a wide array of objects
// costs the square of its length.
class BoundedTree {
 public:
  BoundedTree(nlohmann::json& result, Watch* watch) : tree_(result, /*allow_exceptions=*/true), watch_(watch) {}

  bool null() { return tree_.null(); }
  bool boolean(bool v) { return tree_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return tree_.number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return tree_.number_unsigned(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) { return tree_.number_float(v, s); }
  bool string(std::string& v) { return tree_.string(v); }
  bool binary(nlohmann::json::binary_t& v) { return tree_.binary(v); }
  bool start_object(std::size_t n) { return open(/*object=*/true) && tree_.start_object(n); }
  bool key(std::string& k) {
    if (watch_ != nullptr) watch_->key(k);
    return tree_.key(k);
  }
  bool end_object() { return close() && tree_.end_object(); }
  bool start_array(std::size_t n) { return open(/*object=*/false) && tree_.start_array(n); }
  bool end_array() { return close() && tree_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    return tree_.parse_error(position, last_token, ex);
  }

 private:
  bool open(bool object) {
    if (++depth_ > kMaxDepth) throw TooDeep{};
    if (watch_ != nullptr) watch_->open(object);
    return true;
  }
  bool close() {
    --depth_;
    if (watch_ != nullptr) watch_->close();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> tree_;
  Watch* watch_;
  int depth_ = 0;
};

// The caller's callback behind the bound. nlohmann counts the containers
// around the one that starts, so the top value starts at 0.
nlohmann::json::parser_callback_t bounded(const nlohmann::json::parser_callback_t& callback) {
  return [&callback](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxDepth) throw TooDeep{};
    return callback(depth, event, parsed);
  };
}

template <class Read>
std::expected<nlohmann::json, ReadError> guarded(Read read) {
  try {
    return read();
  } catch (const TooDeep&) {
    return std::unexpected(ReadError{.message = too_deep_message()});
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(ReadError{.message = e.what(), .byte = e.byte});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReadError{.message = e.what()});
  }
}

}  // namespace

std::string too_deep_message() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

std::expected<nlohmann::json, ReadError> parse_watched(std::string_view text, Watch* watch) {
  return guarded([&] {
    nlohmann::json result;
    BoundedTree tree(result, watch);
    nlohmann::json::sax_parse(text.begin(), text.end(), &tree);
    return result;
  });
}

std::expected<nlohmann::json, ReadError> parse(std::string_view text,
                                               const nlohmann::json::parser_callback_t& callback) {
  if (callback == nullptr) return parse_watched(text, nullptr);
  return guarded([&] { return nlohmann::json::parse(text.begin(), text.end(), bounded(callback)); });
}

nlohmann::json parse_or_discarded(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  auto value = parse(text, callback);
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace platform::json
