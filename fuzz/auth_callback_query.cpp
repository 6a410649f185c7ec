// The query the browser brings back to the loopback listener, and the page
// rendered around outside text: any query gives a code, an error or neither.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/auth/oauth_callback.h"
#include "src/core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = app_lib::core::auth::oauth;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto q = oauth::parse_callback_query(query);
  if (q.code && !app_lib::core::utf8::valid(*q.code)) std::abort();
  if (q.error && !app_lib::core::utf8::valid(*q.error)) std::abort();
  if (size < 256) {
    const std::string escaped = oauth::escape_html(query);
    if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) std::abort();
  }
  return 0;
}
