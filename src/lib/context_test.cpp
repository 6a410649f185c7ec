/*
 * Checks the built context against literal expected values, so a constant changed in the source
 * must be changed here too. The "index.html" address is what a release build gives, so these tests
 * need development_build() to answer false. The default hosts are expected as well, which holds
 * only while the environment does not override their settings; the plugin test overrides one for
 * itself.
 */
#include "src/lib/context.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/env_override.h"

namespace app_lib::context {
namespace {

TEST(Context, IdentityWindowAndPackage) {
  auto c = make_context();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->config.product_name, "Quorrel");
  EXPECT_EQ(c->config.version, "2.2.15");
  EXPECT_EQ(c->config.identifier, "com.quorrel.app");
  EXPECT_EQ(c->package.version, c->config.version);
  EXPECT_EQ(c->package.name, "Quorrel");
  EXPECT_EQ(c->package.crate_name, "app_quorrel");
  ASSERT_EQ(c->config.windows.size(), 1u);
  const auto& w = c->config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorrel");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 740);
  EXPECT_FALSE(w.max_width);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.drag_drop);
  EXPECT_TRUE(w.hidden_title);
  ASSERT_TRUE(c->default_window_icon);
  EXPECT_EQ(c->default_window_icon->rgba.size(), 4096u);
}

TEST(Context, TheDefaultWindowIconHasThePixelsOfTheShippedPng) {
  auto icon = default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  auto pixel = [&](int x, int y) {
    // Rows are packed with four bytes a pixel, so pixel (22, 15) starts at (15 * 32 + 22) * 4 =
    // 2008.
    const auto* p = &icon->rgba[static_cast<std::size_t>(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));                // outside the rounded square
  EXPECT_EQ(pixel(15, 15), (std::vector<int>{0x4B, 0x3F, 0xD6, 0xFF}));  // the body
  EXPECT_EQ(pixel(22, 15), (std::vector<int>{0xF2, 0xF2, 0xF7, 0xFF}));  // the ring
}

TEST(Context, SevenDirectivesWithTheirSourcesInOrder) {
  std::map<std::string, std::vector<std::string>> csp;
  // The map would merge directives of the same name, so the size of seven also shows that the
  // names are distinct.
  for (const auto& d : content_security_policy()) csp[d.name] = d.sources;
  EXPECT_EQ(csp.size(), 7u);
  EXPECT_EQ(csp["default-src"],
            (std::vector<std::string>{"'self'", "customprotocol:", "asset:", "http://localhost:*", "http://127.0.0.1:*",
                                      "ws://localhost:*", "ws://127.0.0.1:*"}));
  EXPECT_EQ(csp["style-src"], (std::vector<std::string>{"'unsafe-inline'", "'self'", "https://fonts.googleapis.com"}));
  EXPECT_EQ(csp["script-src"].size(), 10u);
  EXPECT_EQ(csp["script-src"][4], "$APPDATA/**.*");
}

TEST(Context, PluginSectionsAndTheirSettings) {
  // The value ends in a slash, so the endpoint check below also covers its removal before the path
  // is joined.
  test_support::EnvOverride env("QUORREL_RELEASE_STORAGE_URL", "http://127.0.0.1:9/releases/");
  auto c = make_context();
  ASSERT_TRUE(c);
  const auto& plugins = c->config.plugins;
  EXPECT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"].size(), 2u);
  EXPECT_EQ(plugins["updater"]["endpoints"], nlohmann::json({"http://127.0.0.1:9/releases/version/latestV2.json"}));
  EXPECT_EQ(plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_FALSE(plugins.contains("shell"));
}

TEST(Context, CompiledInValuesParse) {
  for (const char* v : {"2.2.15", "0.0.0", "1.2.3-beta.1", "1.2.3+build.5", "1.2.3-rc.1+x"})
    EXPECT_TRUE(is_semantic_version(v)) << v;
  // In turn these fail by a missing part, a leading zero, an empty prerelease, a leading zero in a
  // numeric prerelease identifier, letters in the core, a fourth part and empty text.
  for (const char* v : {"2.2", "02.2.15", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3.4", ""})
    EXPECT_FALSE(is_semantic_version(v)) << v;
  for (const char* u : {"http://127.0.0.1:1420/", "https://x.test", "http://localhost:80/a?b"})
    EXPECT_TRUE(is_http_url(u)) << u;
  // In turn these fail by a missing scheme, a scheme other than http or https, an empty host, a
  // port above 65535 and a space in the host.
  for (const char* u : {"127.0.0.1:1420", "ftp://x", "http://:80/", "http://x:99999/", "http://x y/"})
    EXPECT_FALSE(is_http_url(u)) << u;
}

}  // namespace
}  // namespace app_lib::context
