// The transport's user-agent text, sent by every client it makes.
//
//   request.headers.push_back({"User-Agent", std::string(vorn_transport::user_agent())});
#pragma once

#include <string_view>

namespace vorn_transport {

// VORN_USER_AGENT unchanged when set; else the product (VORN_USER_AGENT_PRODUCT,
// default "vorn-transport"), "/" and the library version. Computed once.
std::string_view user_agent();

}  // namespace vorn_transport
