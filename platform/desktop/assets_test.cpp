// Serving the embedded asset table under the page origin.
#include <gtest/gtest.h>

#include <regex>

#include "platform/desktop/assets.h"

namespace desktop = platform::desktop;

namespace {

// The entry document holds both placeholders and two script hashes. The other entries each cover
// one lookup route: added ".html", nested index, exact match, a space in the name and several
// dots.
desktop::MemoryAssets memory_assets() {
  desktop::MemoryAssets a;
  a.add("/index.html",
        "<script nonce=\"__QUORREL_SCRIPT_NONCE__\">x</script><style nonce=\"__QUORREL_STYLE_NONCE__\"></style>")
      .add("/about.html", "<p>about</p>")
      .add("/docs/index.html", "<p>docs</p>")
      .add("/assets/app-1a2b3c4d.js", "console.log(1)")
      .add("/tour/intro dark.mp4", "MP4")
      .add("/whats-new/2.2.15.mp4", "WHATS")
      .hashes("/index.html", {"'sha256-AAA='", "'sha256-BBB='"});
  return a;
}

// 'sha256-AAA=' is also in the hash list of "/index.html", so the tests can see that a source
// known to both is not listed twice.
std::vector<desktop::CspDirective> policy() {
  return {{"default-src", {"'self'"}}, {"script-src", {"'self'", "'sha256-AAA='"}}, {"style-src", {"'self'"}}};
}

// One request with the key and content type expected of its response.
struct ServeCase {
  const char* url;
  const char* key;
  const char* type;
};

TEST(ServeAsset, PathsFallBackToTheEntryDocument) {
  auto assets = memory_assets();
  // "/ABOUT.html" ends at the entry document because keys are compared case-sensitively, while
  // "/docs/" loses its slash and is found as "/docs/index.html".
  const ServeCase cases[] = {
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/", "/index.html", "text/html"},
      {"app://localhost/?q=1#x", "/index.html", "text/html"},
      {"app://localhost/about", "/about.html", "text/html"},
      {"app://localhost/docs/", "/docs/index.html", "text/html"},
      {"app://localhost/no/such/route", "/index.html", "text/html"},
      {"app://localhost/assets/app-1a2b3c4d.js?v=2", "/assets/app-1a2b3c4d.js", "text/javascript"},
      {"app://localhost/tour/intro%20dark.mp4", "/tour/intro dark.mp4", "video/mp4"},
      {"app://localhost/whats-new/2.2.15.mp4", "/whats-new/2.2.15.mp4", "video/mp4"},
      {"app://localhost/ABOUT.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = desktop::serve_asset(assets, policy(), c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.key, c.key) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
  }
  auto video = desktop::serve_asset(assets, policy(), "app://localhost/tour/intro%20dark.mp4");
  EXPECT_EQ(std::string(video.bytes().begin(), video.bytes().end()), "MP4");
  EXPECT_TRUE(video.owned.empty());  // served as a view, not a copy
}

TEST(ServeAsset, HtmlGetsFreshNoncesAndTheTableHashesOnce) {
  auto assets = memory_assets();
  // Answers an empty string when the response has no policy header, which the last check of this
  // test relies on.
  auto header = [](const desktop::AssetResponse& r) {
    for (auto& [k, v] : r.headers)
      if (k == "Content-Security-Policy") return v;
    return std::string();
  };
  // Both URLs resolve to "/index.html", so any difference between the two nonces comes from the
  // request and not from the document.
  auto a = desktop::serve_asset(assets, policy(), "app://localhost/");
  auto b = desktop::serve_asset(assets, policy(), "app://localhost/index.html");
  std::string doc_a(a.bytes().begin(), a.bytes().end());
  EXPECT_EQ(doc_a.find("__QUORREL"), std::string::npos);
  std::smatch m;
  std::string csp_a = header(a), csp_b = header(b);
  // Pins the order: configured sources first, then the nonce, then the one table hash that was not
  // yet present.
  ASSERT_TRUE(std::regex_search(csp_a, m, std::regex("script-src 'self' 'sha256-AAA=' 'nonce-(\\d+)' 'sha256-BBB='")))
      << csp_a;
  std::string nonce_a = m[1];
  // The nonce in the header has to match the one written into the document, or a browser would
  // refuse the script.
  EXPECT_NE(doc_a.find("nonce=\"" + nonce_a + "\""), std::string::npos);
  ASSERT_TRUE(std::regex_search(csp_b, m, std::regex("'nonce-(\\d+)'")));
  EXPECT_NE(nonce_a, std::string(m[1]));
  EXPECT_TRUE(std::regex_search(csp_a, std::regex("style-src 'self' 'nonce-\\d+'")));
  EXPECT_TRUE(header(desktop::serve_asset(assets, policy(), "app://localhost/assets/app-1a2b3c4d.js")).empty());
}

TEST(ServeAsset, EachMissNamesTheKeyAndTheFallbackTriedInOrder) {
  auto assets = memory_assets();
  std::vector<std::pair<std::string, std::string>> misses;
  desktop::set_asset_miss_notice(
      [&](std::string_view missing, std::string_view fallback) { misses.emplace_back(missing, fallback); });
  // The notice is global and captures misses by reference. Declared after misses, this guard is
  // destroyed first and clears the notice while the vector still exists, even when the test leaves
  // early.
  struct Unset {
    ~Unset() { desktop::set_asset_miss_notice({}); }
  } unset;
  using Misses = std::vector<std::pair<std::string, std::string>>;
  // Each pair's fallback is the next pair's missing key. "/docs" stops after two misses because
  // "/docs/index.html" exists, and the bare origin hits at once, so it reports nothing.
  const std::pair<const char*, Misses> cases[] = {
      {"app://localhost/no/such",
       {{"/no/such", "/no/such.html"},
        {"/no/such.html", "/no/such/index.html"},
        {"/no/such/index.html", "/index.html"}}},
      {"app://localhost/docs", {{"/docs", "/docs.html"}, {"/docs.html", "/docs/index.html"}}},
      {"app://localhost/about", {{"/about", "/about.html"}}},
      {"app://localhost/", {}},
  };
  for (const auto& [url, expected] : cases) {
    // All cases share one vector, so earlier misses must go before the next request.
    misses.clear();
    (void)desktop::serve_asset(assets, policy(), url);
    EXPECT_EQ(misses, expected) << url;
  }
}

// FF can never begin a UTF-8 sequence, so it alone is replaced and the "y" after it survives; C3
// A9 is valid and passes unchanged.
TEST(PercentDecode, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(desktop::percent_decode_lossy("a%20b"), "a b");
  EXPECT_EQ(desktop::percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(desktop::percent_decode_lossy("x%FFy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(desktop::percent_decode_lossy("50%"), "50%");
}

// In "%%41" the first "%" is followed by another "%" and stays, then "%41" decodes to "A". "%FF"
// yields the raw byte, since this function does not check for UTF-8.
TEST(PercentDecode, APercentWithoutTwoHexDigitsStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b", "a b"}, {"100%", "100%"}, {"50%off", "50%off"}, {"%2x%4", "%2x%4"}, {"%%41", "%A"}, {"%FF", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(desktop::percent_decode(in), out) << in;
}

}  // namespace
