// Responses request bodies and WebSocket create frames from the coding agent:
// the summary (raw JSON view, items read where they stand) and the redacted
// payload trace. The in-place item walk must read every body, and every text
// taken as one item, as nlohmann's SAX reader did: any difference traps.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/server/agent_messages_route.h"
#include "tests/support/sax_item_tally.h"

namespace amr = app_lib::core::server::agent_messages_route;

namespace {

bool same_tally(const amr::InputTally& a, const amr::InputTally& b) {
  return a.types == b.types && a.type_bytes == b.type_bytes && a.image_count == b.image_count &&
         a.image_bytes == b.image_bytes && a.largest_item_bytes == b.largest_item_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = amr::request_summary_of(bytes);
  if (parsed.summary) (void)amr::request_summary_line(parsed.top, *parsed.summary, size, "http");
  (void)amr::redacted_request_payload(bytes);

  if (auto sax = test_support::sax_input_tally(bytes)) {
    if (!parsed.summary) __builtin_trap();
    const amr::ResponsesRequestSummary& s = *parsed.summary;
    amr::InputTally walked{.types = s.input_types,
                           .type_bytes = s.input_type_bytes,
                           .image_count = s.image_count,
                           .image_bytes = s.image_bytes,
                           .largest_item_bytes = s.largest_item_bytes};
    if (s.input_items != sax->items || !same_tally(walked, sax->tally)) __builtin_trap();
  }
  amr::InputTally one;
  one.add_raw(bytes);
  amr::InputTally one_sax;
  test_support::sax_item_tally(one_sax, bytes);
  if (!same_tally(one, one_sax)) __builtin_trap();
  return 0;
}
