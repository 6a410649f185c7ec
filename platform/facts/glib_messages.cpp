/*
 * Sends GLib's log messages and its g_print and g_printerr text to the diagnostics writer. One
 * call installs three callbacks; GLib then runs them on whichever thread speaks, and each builds a
 * line marked [glib] and passes it on. They keep no state between calls.
 */
#include "platform/facts/glib_messages.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "platform/facts/diagnostics.h"

namespace platform::facts {

namespace {

constexpr std::string_view kTarget = "platform::glib";

// A negative length means NUL-terminated text; otherwise it is a byte count and no NUL need
// follow. The view borrows the field's memory.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

// The log's writer only queues (a full queue drops and counts), so nothing
// here waits on an output.
GLogWriterOutput to_diagnostics(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  // The filter below needs a NUL-terminated name, which the view does not promise.
  const std::string domain_text(domain);
  // Keeps GLib's own filter for debug and info messages. A dropped message still counts as
  // handled, or GLib would print it through its fallback writer.
  if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain_text.c_str()))
    return G_LOG_WRITER_HANDLED;
  DiagnosticLevel ours = DiagnosticLevel::info;
  // The level is a set of bits that may include the fatal flag, so it is masked, not compared.
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    ours = DiagnosticLevel::error;
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    ours = DiagnosticLevel::warn;
  }
  std::string line = "[glib] ";
  if (!domain.empty()) line.append(domain).append(": ");
  line.append(message);
  diagnostic(ours, kTarget, line);
  return G_LOG_WRITER_HANDLED;
}

// Trailing newlines go because a diagnostic is one line: "hi\n\n" becomes "[glib] hi". Null text
// gives an empty line.
void print_to_diagnostics(const gchar* text) {
  std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  diagnostic(DiagnosticLevel::info, kTarget, std::string("[glib] ").append(line));
}

void printerr_to_diagnostics(const gchar* text) {
  std::string_view line = text == nullptr ? std::string_view() : std::string_view(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  diagnostic(DiagnosticLevel::warn, kTarget, std::string("[glib] ").append(line));
}

}  // namespace

// Later calls do nothing, and a concurrent one waits until the handlers are in place.
void route_glib_messages() {
  // GLib takes a writer once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(to_diagnostics, nullptr, nullptr);
    g_set_print_handler(print_to_diagnostics);
    g_set_printerr_handler(printerr_to_diagnostics);
  });
}

}  // namespace platform::facts
