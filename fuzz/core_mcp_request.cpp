// An outside agent's /mcp request body: the protocol checks, the client name,
// the version negotiation and the tool-call parameters read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/server/mcp_route.h"

namespace mcp = app_lib::core::server::mcp_route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = platform::json::parse_or_discarded(text);
  if (body.is_discarded()) return 0;
  app_lib::core::server::http::Headers headers;
  headers.add("mcp-protocol-version", "2026-07-28");
  headers.add("mcp-name", "=?base64?cXVvcnJlbA==?=");
  (void)mcp::header_mismatch(headers, body);
  (void)mcp::header_mismatch({}, body);
  if (auto name = mcp::client_name(body)) (void)mcp::app_for_client(*name);
  (void)mcp::negotiated_legacy_protocol_version(body);
  if (body.is_object() && body.contains("params")) {
    auto params = mcp::parse_tool_call_params(body["params"]);
    if (params) (void)mcp::first_chars(params->task, 300);
  }
  return 0;
}
