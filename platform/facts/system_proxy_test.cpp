/*
 * Checks the proxy reading by writing GSettings values into the in-memory backend and comparing
 * what the reader then returns. One test walks a table of mode and host combinations and is
 * skipped where the GNOME schema is absent; the other asks for an id that is not installed and so
 * runs anywhere.
 */
#include "platform/facts/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace platform::facts {
namespace {

// The in-memory settings backend: writes stay inside this process. It must be
// chosen before GSettings is first used, hence the environment at start.
const bool kMemoryBackend = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

struct Proxy {
  const char* mode;
  const char* http_host;
  const char* https_host;
  const char* socks_host;
  const char* autoconfig_url;
  SystemProxyState expected;
};

// Aborts the process if the schema is not installed, because g_settings_new treats that as fatal;
// callers look the schema up first.
void set(const char* schema_path, const char* key, const char* value) {
  GSettings* s = g_settings_new(schema_path);
  g_settings_set_string(s, key, value);
  g_object_unref(s);
}

TEST(SystemProxy, ManualHttpOrHttpsHostIsOnEverythingElseOff) {
  ASSERT_TRUE(kMemoryBackend);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  // The lookup returned a reference of its own; only the schema's presence mattered.
  g_settings_schema_unref(schema);
  const Proxy cases[] = {
      {"manual", "proxy.corp", "", "", "", SystemProxyState::on},
      {"manual", "", "tls.corp", "", "", SystemProxyState::on},
      {"manual", "", "", "socks.corp", "", SystemProxyState::off},
      {"auto", "", "", "", "http://wpad/proxy.pac", SystemProxyState::off},
      {"none", "proxy.corp", "", "", "", SystemProxyState::off},
  };
  // Values persist in the backend between rows, so each pass writes all five keys. Otherwise
  // "proxy.corp" from the first row would still be set in the SOCKS-only third row and turn its
  // off into on.
  for (const auto& c : cases) {
    set("org.gnome.system.proxy", "mode", c.mode);
    set("org.gnome.system.proxy", "autoconfig-url", c.autoconfig_url);
    set("org.gnome.system.proxy.http", "host", c.http_host);
    set("org.gnome.system.proxy.https", "host", c.https_host);
    set("org.gnome.system.proxy.socks", "host", c.socks_host);
    EXPECT_EQ(system_proxy(), c.expected) << c.mode << " " << c.http_host << c.https_host << c.socks_host;
  }
}

TEST(SystemProxy, MissingSchemaIsUnknown) {
  ASSERT_TRUE(kMemoryBackend);
  // Holds with no schemas installed at all, since a missing schema source also reads as unknown.
  EXPECT_EQ(system_proxy_from_schema("org.quorrel.no.such.schema"), SystemProxyState::unknown);
}

}  // namespace
}  // namespace platform::facts
