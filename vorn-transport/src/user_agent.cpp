/*
 * Builds the user-agent text on first use and hands out views of that one string.
 */
#include "vorn-transport/src/user_agent.h"

#include <string>

#include "vorn-base/src/env.h"
#include "vorn-base/src/version.h"

namespace vorn_transport {

std::string_view user_agent() {
  // Never freed, so a view stays valid even while static destructors run at exit.
  static const std::string* text = [] {
    if (auto whole = vorn_base::env::process_var("VORN_USER_AGENT")) return new std::string(std::move(*whole));
    std::string product = vorn_base::env::process_var("VORN_USER_AGENT_PRODUCT").value_or("vorn-transport");
    return new std::string(product + "/" + std::string(vorn_base::version::VORN_LIBRARY_VERSION.get()));
  }();
  return *text;
}

}  // namespace vorn_transport
