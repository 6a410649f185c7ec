#pragma once
// The GTK, GDK, WebKit, JavaScriptCore and libsoup functions of the window
// backend, looked up at run time instead of linked. Linking them made every
// process that holds this module bind WebKit's ~170 libraries at start (~80 ms
// of CPU), though most of those processes never open a window; now only the
// first start of the GTK backend pays it. glib, gobject and gio stay linked.
//
//   auto calls = load_gtk_calls(kWebkitLibrary);
//   if (!calls) return std::unexpected(calls.error());
//   GtkWidget* window = calls->gtk_window_new(GTK_WINDOW_TOPLEVEL);
//
// gtk_backend.cpp keeps the ordinary names: gtk_calls_redirect.h turns each one
// into its entry of gtk_calls(). A function the backend starts to call goes in
// DESKTOP_GTK_CALLS and in that header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/desktop/error.h"

// X(name) for every function of the table, each declared by the headers above.
#define DESKTOP_GTK_CALLS(X)                                     \
  X(gdk_pixbuf_new_from_data)                                    \
  X(gtk_container_add)                                           \
  X(gtk_container_get_type)                                      \
  X(gtk_dialog_get_type)                                         \
  X(gtk_dialog_run)                                              \
  X(gtk_file_chooser_add_filter)                                 \
  X(gtk_file_chooser_dialog_new)                                 \
  X(gtk_file_chooser_get_filenames)                              \
  X(gtk_file_chooser_get_type)                                   \
  X(gtk_file_chooser_set_current_folder)                         \
  X(gtk_file_chooser_set_current_name)                           \
  X(gtk_file_chooser_set_do_overwrite_confirmation)              \
  X(gtk_file_chooser_set_filename)                               \
  X(gtk_file_chooser_set_select_multiple)                        \
  X(gtk_file_filter_add_pattern)                                 \
  X(gtk_file_filter_new)                                         \
  X(gtk_file_filter_set_name)                                    \
  X(gtk_init_check)                                              \
  X(gtk_main)                                                    \
  X(gtk_main_level)                                              \
  X(gtk_main_quit)                                               \
  X(gtk_message_dialog_new)                                      \
  X(gtk_settings_get_default)                                    \
  X(gtk_widget_destroy)                                          \
  X(gtk_widget_get_visible)                                      \
  X(gtk_widget_hide)                                             \
  X(gtk_widget_show_all)                                         \
  X(gtk_window_deiconify)                                        \
  X(gtk_window_get_type)                                         \
  X(gtk_window_iconify)                                          \
  X(gtk_window_maximize)                                         \
  X(gtk_window_new)                                              \
  X(gtk_window_present)                                          \
  X(gtk_window_set_decorated)                                    \
  X(gtk_window_set_default_size)                                 \
  X(gtk_window_set_deletable)                                    \
  X(gtk_window_set_geometry_hints)                               \
  X(gtk_window_set_icon)                                         \
  X(gtk_window_set_position)                                     \
  X(gtk_window_set_resizable)                                    \
  X(gtk_window_set_title)                                        \
  X(gtk_window_unmaximize)                                       \
  X(jsc_value_is_string)                                         \
  X(jsc_value_to_string)                                         \
  X(soup_message_headers_append)                                 \
  X(soup_message_headers_new)                                    \
  X(webkit_javascript_result_get_js_value)                       \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled) \
  X(webkit_security_manager_register_uri_scheme_as_secure)       \
  X(webkit_uri_scheme_request_finish_with_response)              \
  X(webkit_uri_scheme_request_get_http_method)                   \
  X(webkit_uri_scheme_request_get_scheme)                        \
  X(webkit_uri_scheme_request_get_uri)                           \
  X(webkit_uri_scheme_response_new)                              \
  X(webkit_uri_scheme_response_set_content_type)                 \
  X(webkit_uri_scheme_response_set_http_headers)                 \
  X(webkit_uri_scheme_response_set_status)                       \
  X(webkit_user_content_manager_add_script)                      \
  X(webkit_user_content_manager_new)                             \
  X(webkit_user_content_manager_register_script_message_handler) \
  X(webkit_user_script_new)                                      \
  X(webkit_user_script_unref)                                    \
  X(webkit_web_context_get_default)                              \
  X(webkit_web_context_get_security_manager)                     \
  X(webkit_web_context_register_uri_scheme)                      \
  X(webkit_web_view_evaluate_javascript)                         \
  X(webkit_web_view_get_type)                                    \
  X(webkit_web_view_get_uri)                                     \
  X(webkit_web_view_load_uri)                                    \
  X(webkit_web_view_new_with_user_content_manager)

namespace platform::desktop::detail {

// A lookup through WebKit's handle also finds the functions of the libraries it
// links: GTK, GDK, libsoup and JavaScriptCore.
inline constexpr const char* kWebkitLibrary = "libwebkit2gtk-4.1.so.0";

struct GtkCalls {
#define DESKTOP_GTK_CALL_ENTRY(name) decltype(&::name) name = nullptr;
  DESKTOP_GTK_CALLS(DESKTOP_GTK_CALL_ENTRY)
#undef DESKTOP_GTK_CALL_ENTRY
};

// Opens `library` (a soname or a path) and looks up every function of the
// table. The library stays loaded until the process ends, whatever the result;
// an error carries dlerror's text.
[[nodiscard]] Result<GtkCalls> load_gtk_calls(const char* library);

// The table of kWebkitLibrary, loaded by the first call of the process
// (concurrent first callers wait for that one load). A failure is also written
// to standard error, once: an automatic start that falls back to the headless
// backend reports it nowhere else.
const Result<GtkCalls>& loaded_gtk_calls();

// The loaded table; only once loaded_gtk_calls() has succeeded.
const GtkCalls& gtk_calls();

}  // namespace platform::desktop::detail
