#pragma once
// Reading JSON that comes from outside the program (requests, replies of other
// programs, manifests, files on disk) with nlohmann, bounded: a value nested
// deeper than kMaxDepth is refused as soon as the reader gets there, so a
// body of a million `[` costs neither memory nor stack in whatever walks the
// value later. Every reader of outside JSON goes through here; the strict
// reader (strict_json.h) does too.
//
// A caller whose peer could send many small values (a body of `,0` repeated
// costs some fifty times its size as a tree) also gives the most values it
// takes: the reader refuses the body once it reads one more, so a tree never
// holds more than that. A long string is one value: it costs its bytes once.
//
//   auto value = platform::json::parse(body);
//   if (!value) return std::unexpected(value.error().message);
//   nlohmann::json doc = platform::json::parse_or_discarded(text);  // as json::parse(text, nullptr, false)
//   auto reply = platform::json::parse(body, {.max_values = 10'000});
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

// Containers inside containers beyond this many levels (the top value is
// level 1) are refused. Real records stay far below it.
inline constexpr int kMaxDepth = 512;

// The error of a value nested deeper than kMaxDepth.
std::string too_deep_message();
// The error of a body holding more than `max_values` values.
std::string too_many_values_message(std::size_t max_values);

// The count for a peer's small records (a token, an error, a profile): real
// ones hold a few dozen values, and a client that takes bodies of up to 64 MiB
// would otherwise let a body of small values cost some twenty times that.
inline constexpr std::size_t kSmallReplyValues = 10'000;

struct Bounds {
  // Values of every kind a body may hold: scalars, arrays and objects, the
  // top value included (an object's keys are not counted: each comes with
  // its value). None: as many as the text holds.
  std::optional<std::size_t> max_values;
};

enum class ReadErrorKind {
  syntax,           // not JSON (nlohmann's error)
  too_deep,         // nested deeper than kMaxDepth
  too_many_values,  // more values than the caller's bound
};

struct ReadError {
  std::string message;  // nlohmann's (what()), too_deep_message() or too_many_values_message()
  ReadErrorKind kind = ReadErrorKind::syntax;
  // For a syntax error, the byte nlohmann's reader stopped at, counted from 1:
  // past the end when the text ended before its value did. 0 otherwise.
  std::size_t byte = 0;
};

// As nlohmann::json::parse(text, callback), in time and memory linear in the
// text. An exception that `callback` throws of its own passes through. The
// callback also sees the events inside a container it discarded.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse(
    std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr, Bounds bounds = {});
// As `parse` without a callback, within `bounds`.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse(std::string_view text, Bounds bounds);

// What a reader that checks more than the grammar (the strict reader) is told
// while the value is built. An exception it throws passes through `parse_watched`.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void open(bool object) = 0;            // an object or an array starts
  virtual void key(const std::string& key) = 0;  // a member of the innermost object
  virtual void close() = 0;
};

// As `parse` without a callback (linear in the text), telling `watch` (none:
// nobody) what opens and closes.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse_watched(std::string_view text, Watch* watch,
                                                                     Bounds bounds = {});

// As nlohmann::json::parse(text, callback, /*allow_exceptions=*/false): a
// discarded value when the text is not readable JSON or is nested too deep.
[[nodiscard]] nlohmann::json parse_or_discarded(std::string_view text,
                                                const nlohmann::json::parser_callback_t& callback = nullptr,
                                                Bounds bounds = {});

}  // namespace platform::json
