#pragma once
// The request summary's input tally as nlohmann's SAX reader computes it: the
// reading the relay's in-place item walk replaced, kept as the reference that
// walk must agree with on every input (unit tests and the fuzz harness).
//
//   InputTally expected = test_support::sax_item_tally(item_text);
//   auto walked = test_support::sax_input_tally(body);   // none: not the raw path
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_reader.h"
#include "platform/text/ascii.h"
#include "src/core/raw_json.h"
#include "src/core/server/agent_messages_route.h"
#include "src/core/utf8.h"

namespace test_support {

namespace sax_item_tally_detail {

namespace amr = app_lib::core::server::agent_messages_route;
using nlohmann::json;

class ItemSummarizer {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  amr::ValueStats stats;
  std::optional<std::string> type;
  std::optional<std::string> role;

  bool null() { return scalar(5); }
  bool boolean(bool) { return scalar(5); }
  bool number_integer(number_integer_t) { return scalar(8); }
  bool number_unsigned(number_unsigned_t) { return scalar(8); }
  bool number_float(number_float_t, const string_t&) { return scalar(8); }
  bool binary(binary_t&) { return scalar(5); }

  bool string(string_t& value) {
    std::optional<std::string_view> key = member_key();
    if (frames_.size() == 1 && frames_.back().object && key) {
      if (*key == "type") type = value;
      if (*key == "role") role = value;
    }
    if (!frames_.empty() && frames_.back().object && key == "type" &&
        platform::text::to_ascii_lower(value).find("image") != std::string::npos) {
      frames_.back().type_is_image = true;
    }
    amr::ValueStats s{.estimated_bytes = value.size() + 2};
    if (value.size() >= 4097) {
      if (context() || (key && (amr::is_image_trace_key(*key) || *key == "b64_json")) || amr::is_image_payload(value)) {
        s.image_count = 1;
        s.image_bytes = value.size();
      } else if (!frames_.empty()) {
        frames_.back().undecided.push_back(value.size());
      }
    }
    return finish_value(s);
  }

  bool start_object(std::size_t) { return open(/*object=*/true); }
  bool start_array(std::size_t) { return open(/*object=*/false); }
  bool key(string_t& name) {
    frames_.back().key = name;
    frames_.back().stats.estimated_bytes += name.size() + 3;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object = false;
    bool inherited_context = false;
    bool type_is_image = false;
    std::string key;
    std::uint64_t elements = 0;
    amr::ValueStats stats;
    std::vector<std::uint64_t> undecided;
  };
  std::vector<Frame> frames_;

  bool context() const {
    return !frames_.empty() && (frames_.back().inherited_context || frames_.back().type_is_image);
  }
  std::optional<std::string_view> member_key() const {
    if (frames_.empty() || !frames_.back().object) return std::nullopt;
    return frames_.back().key;
  }
  bool scalar(std::uint64_t bytes) { return finish_value(amr::ValueStats{.estimated_bytes = bytes}); }
  // As every reader of outside JSON, past the nesting bound the item is refused.
  bool open(bool object) {
    if (frames_.size() >= static_cast<std::size_t>(platform::json::kMaxDepth)) return false;
    bool inherited = context();
    frames_.push_back(Frame{.object = object, .inherited_context = inherited});
    return true;
  }
  bool close() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    amr::ValueStats s = done.stats;
    s.estimated_bytes += 2 + (done.object ? 0 : done.elements);
    if (done.object && done.type_is_image) {
      for (std::uint64_t bytes : done.undecided) {
        s.image_count += 1;
        s.image_bytes += bytes;
      }
      done.undecided.clear();
    }
    if (!frames_.empty()) {
      auto& up = frames_.back().undecided;
      up.insert(up.end(), done.undecided.begin(), done.undecided.end());
    }
    return finish_value(s);
  }
  bool finish_value(const amr::ValueStats& s) {
    amr::ValueStats& into = frames_.empty() ? stats : frames_.back().stats;
    into.estimated_bytes += s.estimated_bytes;
    into.image_bytes += s.image_bytes;
    into.image_count += s.image_count;
    if (!frames_.empty() && !frames_.back().object) frames_.back().elements += 1;
    return true;
  }
};

}  // namespace sax_item_tally_detail

// Adds one item read from its text by nlohmann's SAX reader; an item it
// refuses counts as one "(unknown)" of 5 bytes.
inline void sax_item_tally(app_lib::core::server::agent_messages_route::InputTally& tally, std::string_view item) {
  using nlohmann::json;
  sax_item_tally_detail::ItemSummarizer summarizer;
  if (!json::sax_parse(item, &summarizer)) {
    tally.add(json(json::value_t::discarded));
    return;
  }
  std::string kind = summarizer.type ? *summarizer.type : summarizer.role ? *summarizer.role : "(unknown)";
  tally.types[kind] += 1;
  tally.type_bytes[kind] += summarizer.stats.estimated_bytes;
  tally.largest_item_bytes = std::max(tally.largest_item_bytes, summarizer.stats.estimated_bytes);
  tally.image_count += summarizer.stats.image_count;
  tally.image_bytes += summarizer.stats.image_bytes;
}

struct SaxInputTally {
  std::uint64_t items = 0;
  app_lib::core::server::agent_messages_route::InputTally tally;
};

// The items and tally of a body the summary reads as an object of unparsed
// members (its raw path); none for a body it reads as one tree instead.
inline std::optional<SaxInputTally> sax_input_tally(std::string_view body) {
  namespace raw_json = app_lib::core::raw_json;
  // The summary's named top-level members decide whether the raw path reads the
  // body: a second copy of any of them sends it to the tree.
  static constexpr std::string_view kTop[] = {
      "input",    "model", "previous_response_id", "reasoning", "model_reasoning_effort", "store", "stream", "tools",
      "generate", "type"};
  auto members = raw_json::read_object(body, kTop);
  if (!members) return std::nullopt;
  SaxInputTally out;
  const std::optional<std::string_view> input = (*members)[0];
  if (!input) return out;
  std::string_view trimmed = app_lib::core::utf8::trim(*input);
  if (!trimmed.starts_with("[")) return out;
  if (auto elements = raw_json::read_array(trimmed)) {
    for (std::string_view e : *elements) {
      sax_item_tally(out.tally, e);
      ++out.items;
    }
  }
  return out;
}

}  // namespace test_support
