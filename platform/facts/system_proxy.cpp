#include "platform/facts/system_proxy.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/lifetime/keep_until_exit.h"

namespace platform::facts {
namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* p) const { g_settings_schema_unref(p); }
};

bool child_host_set(GSettings* parent, GSettingsSchema* schema, const char* child) {
  gchar** children = g_settings_schema_list_children(schema);
  bool present = false;
  for (gchar** c = children; *c; ++c) present = present || std::string(*c) == child;
  g_strfreev(children);
  if (!present) return false;
  SettingsPtr settings(g_settings_get_child(parent, child));
  if (!settings) return false;
  gchar* host = g_settings_get_string(settings.get(), "host");
  bool set = host && host[0] != '\0';
  g_free(host);
  return set;
}

}  // namespace

SystemProxyState system_proxy() { return system_proxy_from_schema(kGnomeProxySchema); }

namespace {

// GLib loads its settings backend (a GIO module) with dlopen on first use. A
// reading on a worker thread while the process exits would meet the loader's
// tear-down, and GLib aborts; so exit waits for a reading under way, and none
// starts after it.
struct ExitGuard {
  std::mutex mu;
  bool exiting = false;
};

ExitGuard& exit_guard() {
  static ExitGuard* guard = [] {
    ExitGuard* g = platform::lifetime::keep_until_exit<ExitGuard>();
    std::atexit([] {
      std::lock_guard lock(exit_guard().mu);
      exit_guard().exiting = true;
    });
    return g;
  }();
  return *guard;
}

// Made while the process starts, so that its exit handler is in place before
// any reading can begin and runs before the loader's own tear-down.
[[maybe_unused]] const bool exit_guard_ready = (exit_guard(), true);

SystemProxyState read_schema(std::string_view schema_id);

}  // namespace

SystemProxyState system_proxy_from_schema(std::string_view schema_id) {
  ExitGuard& guard = exit_guard();
  std::lock_guard lock(guard.mu);
  if (guard.exiting) return SystemProxyState::unknown;
  return read_schema(schema_id);
}

namespace {

SystemProxyState read_schema(std::string_view schema_id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return SystemProxyState::unknown;
  std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
      g_settings_schema_source_lookup(source, std::string(schema_id).c_str(), TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), "mode")) return SystemProxyState::unknown;
  SettingsPtr settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  if (!settings) return SystemProxyState::unknown;
  gchar* mode = g_settings_get_string(settings.get(), "mode");
  const bool manual = mode && std::string_view(mode) == "manual";
  g_free(mode);
  if (!manual) return SystemProxyState::off;
  const bool on =
      child_host_set(settings.get(), schema.get(), "http") || child_host_set(settings.get(), schema.get(), "https");
  return on ? SystemProxyState::on : SystemProxyState::off;
}

}  // namespace

}  // namespace platform::facts
