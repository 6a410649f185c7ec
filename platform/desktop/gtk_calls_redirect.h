/*
 * Turns plain GTK, WebKit, JavaScriptCore and libsoup names into reads of function pointers held
 * in one process-wide table. Each use runs gtk_calls() again, which takes the static result kept
 * by loaded_gtk_calls() and dereferences it without a check, so loaded_gtk_calls() must have
 * succeeded before the first rewritten call runs. The pointers were filled in by dlsym, and their
 * types come from the real declarations through decltype, so the compiler checks arguments as it
 * does for a direct call.
 */
#pragma once
// Each function name of the GTK table (gtk_calls.h) stands for its loaded
// entry, so that the window backend reads as ordinary GTK code and links none
// of it. GTK's own macros go through the table as well: GTK_WINDOW(w) calls
// gtk_window_get_type().
//
//   #include <gtk/gtk.h>
//   #include "platform/desktop/gtk_calls_redirect.h"
//   gtk_window_present(GTK_WINDOW(window));  // gtk_calls().gtk_window_present(...)
//
// Include it after every GTK and WebKit header: a declaration that follows it
// would be rewritten. The macros stay defined to the end of the translation
// unit, so its includer is compiled on its own, outside the batched build
// (platform/CMakeLists.txt). A name used but missing here fails to link; one
// here but missing from the table fails to compile.
#include "platform/desktop/gtk_calls.h"

// A name inside its own expansion is not expanded again.
#define DESKTOP_GTK_CALL(name) (::platform::desktop::detail::gtk_calls().name)

// These defines must stay below the include of gtk_calls.h: the members of GtkCalls are declared
// there through the same names, which have to be still plain at that point.
#define gdk_pixbuf_new_from_data DESKTOP_GTK_CALL(gdk_pixbuf_new_from_data)
#define gtk_container_add DESKTOP_GTK_CALL(gtk_container_add)
// Used mostly through cast macros: GTK_CONTAINER(w) is expanded where it is written, not where GTK
// defines it, so the get_type call inside it meets this define even though GTK's header came
// earlier.
#define gtk_container_get_type DESKTOP_GTK_CALL(gtk_container_get_type)
#define gtk_dialog_get_type DESKTOP_GTK_CALL(gtk_dialog_get_type)
#define gtk_dialog_run DESKTOP_GTK_CALL(gtk_dialog_run)
#define gtk_file_chooser_add_filter DESKTOP_GTK_CALL(gtk_file_chooser_add_filter)
// The macro takes no parameters, so the argument list after the name is left untouched. That lets
// variadic functions such as this one work, since the entry's type keeps the trailing "...".
#define gtk_file_chooser_dialog_new DESKTOP_GTK_CALL(gtk_file_chooser_dialog_new)
#define gtk_file_chooser_get_filenames DESKTOP_GTK_CALL(gtk_file_chooser_get_filenames)
#define gtk_file_chooser_get_type DESKTOP_GTK_CALL(gtk_file_chooser_get_type)
#define gtk_file_chooser_set_current_folder DESKTOP_GTK_CALL(gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name DESKTOP_GTK_CALL(gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation DESKTOP_GTK_CALL(gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_filename DESKTOP_GTK_CALL(gtk_file_chooser_set_filename)
#define gtk_file_chooser_set_select_multiple DESKTOP_GTK_CALL(gtk_file_chooser_set_select_multiple)
#define gtk_file_filter_add_pattern DESKTOP_GTK_CALL(gtk_file_filter_add_pattern)
#define gtk_file_filter_new DESKTOP_GTK_CALL(gtk_file_filter_new)
#define gtk_file_filter_set_name DESKTOP_GTK_CALL(gtk_file_filter_set_name)
#define gtk_init_check DESKTOP_GTK_CALL(gtk_init_check)
// Replacement works on whole tokens, so this define does not affect gtk_main_level or
// gtk_main_quit, and the order of the list does not matter.
#define gtk_main DESKTOP_GTK_CALL(gtk_main)
#define gtk_main_level DESKTOP_GTK_CALL(gtk_main_level)
// As a callback, pass the bare name, which yields the loaded function pointer. With & in front it
// would yield the address of the table's entry, a pointer to a pointer.
#define gtk_main_quit DESKTOP_GTK_CALL(gtk_main_quit)
#define gtk_message_dialog_new DESKTOP_GTK_CALL(gtk_message_dialog_new)
#define gtk_settings_get_default DESKTOP_GTK_CALL(gtk_settings_get_default)
#define gtk_widget_destroy DESKTOP_GTK_CALL(gtk_widget_destroy)
#define gtk_widget_get_visible DESKTOP_GTK_CALL(gtk_widget_get_visible)
#define gtk_widget_hide DESKTOP_GTK_CALL(gtk_widget_hide)
#define gtk_widget_show_all DESKTOP_GTK_CALL(gtk_widget_show_all)
#define gtk_window_deiconify DESKTOP_GTK_CALL(gtk_window_deiconify)
#define gtk_window_get_type DESKTOP_GTK_CALL(gtk_window_get_type)
#define gtk_window_iconify DESKTOP_GTK_CALL(gtk_window_iconify)
#define gtk_window_maximize DESKTOP_GTK_CALL(gtk_window_maximize)
// The name is replaced after "->" and "::" too. Under this header, calls->gtk_window_new(...)
// becomes calls->(::platform::desktop::detail::gtk_calls().gtk_window_new)(...), which does not
// compile; write the plain name instead.
#define gtk_window_new DESKTOP_GTK_CALL(gtk_window_new)
#define gtk_window_present DESKTOP_GTK_CALL(gtk_window_present)
#define gtk_window_set_decorated DESKTOP_GTK_CALL(gtk_window_set_decorated)
#define gtk_window_set_default_size DESKTOP_GTK_CALL(gtk_window_set_default_size)
#define gtk_window_set_deletable DESKTOP_GTK_CALL(gtk_window_set_deletable)
#define gtk_window_set_geometry_hints DESKTOP_GTK_CALL(gtk_window_set_geometry_hints)
#define gtk_window_set_icon DESKTOP_GTK_CALL(gtk_window_set_icon)
#define gtk_window_set_position DESKTOP_GTK_CALL(gtk_window_set_position)
#define gtk_window_set_resizable DESKTOP_GTK_CALL(gtk_window_set_resizable)
#define gtk_window_set_title DESKTOP_GTK_CALL(gtk_window_set_title)
#define gtk_window_unmaximize DESKTOP_GTK_CALL(gtk_window_unmaximize)
#define jsc_value_is_string DESKTOP_GTK_CALL(jsc_value_is_string)
#define jsc_value_to_string DESKTOP_GTK_CALL(jsc_value_to_string)
#define soup_message_headers_append DESKTOP_GTK_CALL(soup_message_headers_append)
#define soup_message_headers_new DESKTOP_GTK_CALL(soup_message_headers_new)
#define webkit_javascript_result_get_js_value DESKTOP_GTK_CALL(webkit_javascript_result_get_js_value)
// Split only for length: the backslash joins both lines into one define, so it must remain the
// last character and nothing may come between the two.
#define webkit_security_manager_register_uri_scheme_as_cors_enabled \
  DESKTOP_GTK_CALL(webkit_security_manager_register_uri_scheme_as_cors_enabled)
#define webkit_security_manager_register_uri_scheme_as_secure \
  DESKTOP_GTK_CALL(webkit_security_manager_register_uri_scheme_as_secure)
#define webkit_uri_scheme_request_finish_with_response DESKTOP_GTK_CALL(webkit_uri_scheme_request_finish_with_response)
#define webkit_uri_scheme_request_get_http_method DESKTOP_GTK_CALL(webkit_uri_scheme_request_get_http_method)
#define webkit_uri_scheme_request_get_scheme DESKTOP_GTK_CALL(webkit_uri_scheme_request_get_scheme)
#define webkit_uri_scheme_request_get_uri DESKTOP_GTK_CALL(webkit_uri_scheme_request_get_uri)
#define webkit_uri_scheme_response_new DESKTOP_GTK_CALL(webkit_uri_scheme_response_new)
#define webkit_uri_scheme_response_set_content_type DESKTOP_GTK_CALL(webkit_uri_scheme_response_set_content_type)
#define webkit_uri_scheme_response_set_http_headers DESKTOP_GTK_CALL(webkit_uri_scheme_response_set_http_headers)
#define webkit_uri_scheme_response_set_status DESKTOP_GTK_CALL(webkit_uri_scheme_response_set_status)
#define webkit_user_content_manager_add_script DESKTOP_GTK_CALL(webkit_user_content_manager_add_script)
#define webkit_user_content_manager_new DESKTOP_GTK_CALL(webkit_user_content_manager_new)
#define webkit_user_content_manager_register_script_message_handler \
  DESKTOP_GTK_CALL(webkit_user_content_manager_register_script_message_handler)
#define webkit_user_script_new DESKTOP_GTK_CALL(webkit_user_script_new)
// The expansion is a run-time read, not a constant expression, so this name cannot serve as a
// template argument, for example as a deleter; wrap the call in a function or lambda.
#define webkit_user_script_unref DESKTOP_GTK_CALL(webkit_user_script_unref)
#define webkit_web_context_get_default DESKTOP_GTK_CALL(webkit_web_context_get_default)
#define webkit_web_context_get_security_manager DESKTOP_GTK_CALL(webkit_web_context_get_security_manager)
#define webkit_web_context_register_uri_scheme DESKTOP_GTK_CALL(webkit_web_context_register_uri_scheme)
// If the library lacks even one symbol of the table, load_gtk_calls returns an error for the whole
// table, so adding a newer function here and there also raises what the entire backend needs in
// order to start.
#define webkit_web_view_evaluate_javascript DESKTOP_GTK_CALL(webkit_web_view_evaluate_javascript)
#define webkit_web_view_get_type DESKTOP_GTK_CALL(webkit_web_view_get_type)
#define webkit_web_view_get_uri DESKTOP_GTK_CALL(webkit_web_view_get_uri)
#define webkit_web_view_load_uri DESKTOP_GTK_CALL(webkit_web_view_load_uri)
#define webkit_web_view_new_with_user_content_manager DESKTOP_GTK_CALL(webkit_web_view_new_with_user_content_manager)
