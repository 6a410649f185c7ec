#include "src/core/auth/oauth_callback.h"

#include <sodium.h>

#include <fmt/format.h>

#include "platform/desktop/assets.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/utf8.h"
#include "src/lib/asset_table.h"

namespace app_lib::core::auth::oauth {

namespace {

constexpr std::string_view kCtaFragment = R"css(
      /* The call-to-action shadows, shared with the web interface's buttons. */
      :root {
        --shadow-cta: inset 0 1px 0 rgba(255, 235, 202, 0.34), inset 0 -1px 0 rgba(90, 24, 8, 0.26), 0 8px 24px rgba(219, 88, 44, 0.25);
        --shadow-cta-strong: inset 0 1px 0 rgba(255, 238, 206, 0.45), inset 0 -1px 0 rgba(90, 24, 8, 0.22), 0 10px 30px rgba(219, 88, 44, 0.34);
        --shadow-cta-loading: inset 0 1px 0 rgba(255, 235, 202, 0.34), inset 0 -1px 0 rgba(90, 24, 8, 0.26), 0 6px 18px rgba(219, 88, 44, 0.22);
      }
)css";

constexpr std::string_view kPageRules = R"css(
      html, body { margin: 0; height: 100%; }
      body { background: rgb(9 9 11); color: rgb(161 161 170); font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; -webkit-font-smoothing: antialiased; -moz-osx-font-smoothing: grayscale; display: flex; align-items: center; justify-content: center; padding: 1rem; }
      body::before { content: ""; position: fixed; inset: 0; background: radial-gradient(560px 380px at 50% 42%, rgb(219 88 44 / 0.08), transparent 70%); pointer-events: none; }
      section { max-width: 28rem; text-align: center; padding: 4rem 0; position: relative; }
      .mark { position: relative; width: 60px; height: 60px; margin: 0 auto 1.4rem; }
      .mark img { width: 60px; height: 60px; border-radius: 14px; display: block; box-shadow: 0 0 0 1px rgb(255 255 255 / .08), 0 8px 24px rgb(0 0 0 / .5); }
      .badge { position: absolute; right: -7px; bottom: -7px; width: 22px; height: 22px; border-radius: 50%; background: linear-gradient(180deg, #F46F2D 0%, #DB582C 60%, #933013 100%); box-shadow: 0 0 0 3px rgb(9 9 11), 0 2px 8px rgb(219 88 44 / .4); display: flex; align-items: center; justify-content: center; }
      .badge svg { width: 11px; height: 11px; }
      .eyebrow { font-size: 11px; text-transform: uppercase; letter-spacing: 0.15em; color: rgb(219 88 44); font-weight: 600; margin: 0; }
      h1 { font-family: Georgia, "Times New Roman", serif; font-weight: 300; font-size: clamp(2rem, 5vw, 3rem); letter-spacing: -0.02em; line-height: 1.1; color: rgb(250 250 250); margin: 0.75rem 0 0; }
      p { margin-top: 1.25rem; line-height: 1.6; }
      .cta { display: inline-flex; align-items: center; justify-content: center; gap: .5rem; height: 44px; padding: 0 24px; margin-top: 2rem; border-radius: 8px; font-size: 1rem; font-weight: 500; color: #fff; text-decoration: none; background: linear-gradient(180deg, #F46F2D 0%, #DB582C 48%, #933013 100%); box-shadow: var(--shadow-cta), 0 0 0 1px rgb(255 255 255 / .10) inset; transition: transform .2s, box-shadow .2s, filter .2s; }
      .cta:hover, .cta:focus-visible { filter: brightness(1.05); box-shadow: var(--shadow-cta-strong), 0 0 0 1px rgb(255 255 255 / .10) inset; }
      .cta:focus-visible { outline: 2px solid rgb(219 88 44 / .6); outline-offset: 2px; }
      .cta:active { transform: scale(.98); }
      .hint { color: rgb(113 113 122); font-size: .85rem; margin-top: 1.1rem; }
      @media (prefers-reduced-motion: reduce) { .cta { transition: none; } }
)css";

const std::string& favicon_data_uri() {
  static auto& uri = *platform::lifetime::keep_until_exit<const std::string>([] {
    std::string out = "data:image/webp;base64,";
    auto bytes = asset_table::EmbeddedAssets(asset_table::icon_table()).get("/callback_mark.webp");
    if (!bytes || sodium_init() < 0) return out;
    std::string b64(sodium_base64_ENCODED_LEN(bytes->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), bytes->data(), bytes->size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    return out + b64;
  }());
  return uri;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view value) {
  std::string out = platform::desktop::percent_decode(value);
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

CallbackQuery parse_callback_query(std::string_view query) {
  CallbackQuery q;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    std::string_view value = piece.substr(eq + 1);
    if (key == "code") {
      q.code = percent_decode(value);
    } else if (key == "error_description") {
      q.error = percent_decode(value);
    } else if (key == "error" && !q.error) {
      q.error = percent_decode(value);
    }
  }
  return q;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string render_callback_page(const CallbackPage& page) {
  const std::string secondary =
      page.secondary.empty() ? std::string() : fmt::format("\n    <p>{}</p>", escape_html(page.secondary));
  const std::string hint = fmt::format("\n    <p class=\"hint\">{}</p>", escape_html(page.hint));
  const std::string badge =
      page.success
          ? "\n      <span class=\"badge\"><svg viewBox=\"0 0 12 12\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" "
            "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><path d=\"M2.5 6.5l2.4 2.4L9.5 "
            "3.5\"/></svg></span>"
          : std::string();
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <link rel=\"icon\" type=\"image/webp\" href=\"{icon}\">\n  <title>{title}</title>\n  <style>{cta}{rules}  "
      "</style>\n</head>\n<body>\n  <section>\n    <div class=\"mark\">\n      <img src=\"{icon}\" alt=\"\" "
      "width=\"60\" height=\"60\">{badge}\n    </div>\n    <p class=\"eyebrow\">{heading}</p>\n    <h1>{body}</h1>"
      "{secondary}\n    <a class=\"cta\" href=\"quorrel://auth/return\">Open Quorrel <svg width=\"16\" height=\"16\" "
      "viewBox=\"0 0 16 16\" fill=\"none\" stroke=\"currentColor\" aria-hidden=\"true\"><path d=\"M3.5 8h9M8.5 4l4 "
      "4-4 4\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg></a>{hint}\n  </section>\n</body>\n</html>\n",
      fmt::arg("icon", favicon_data_uri()), fmt::arg("title", escape_html(page.title)), fmt::arg("cta", kCtaFragment),
      fmt::arg("rules", kPageRules), fmt::arg("badge", badge), fmt::arg("heading", escape_html(page.heading)),
      fmt::arg("body", escape_html(page.body)), fmt::arg("secondary", secondary), fmt::arg("hint", hint));
}

const std::string& callback_page_ok() {
  static auto& page = *platform::lifetime::keep_until_exit<const std::string>(
      render_callback_page({.title = "Signed in \xC2\xB7 Quorrel",
                            .heading = "Signed in",
                            .body = "Return to Quorrel.",
                            .secondary = "",
                            .hint = "Or just close this tab.",
                            .success = true}));
  return page;
}

const std::string& callback_page_fail() {
  static auto& page = *platform::lifetime::keep_until_exit<const std::string>(
      render_callback_page({.title = "Sign-in failed \xC2\xB7 Quorrel",
                            .heading = "Sign-in failed",
                            .body = "Something went wrong.",
                            .secondary = "Return to Quorrel and try again.",
                            .hint = "You can close this tab.",
                            .success = false}));
  return page;
}

}  // namespace app_lib::core::auth::oauth
