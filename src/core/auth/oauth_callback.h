#pragma once
// The browser's return to the loopback listener: reading the callback query
// and the small HTML page that answers the tab.
//
//   auto q = parse_callback_query("code=abc%2Fdef&state=x");   // q.code == "abc/def"
//   std::string html = render_callback_page({.title = "...", ..., .success = true});
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::auth::oauth {

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> error;  // "error_description" wins over "error"
};

// Percent-decodes ("+" stays "+", a stray "%" stays); none when the bytes are
// not UTF-8.
std::optional<std::string> percent_decode(std::string_view value);
CallbackQuery parse_callback_query(std::string_view query);

struct CallbackPage {
  std::string title;
  std::string heading;
  std::string body;
  std::string secondary;  // may be empty
  std::string hint;
  bool success = false;
};

// Texts are HTML-escaped: plugin connections pass provider text through here.
std::string render_callback_page(const CallbackPage& page);
std::string escape_html(std::string_view text);

// The two sign-in pages, rendered once.
const std::string& callback_page_ok();
const std::string& callback_page_fail();

}  // namespace app_lib::core::auth::oauth
