#pragma once
// GLib's and GTK's own messages (g_warning, g_critical, a library's g_message,
// g_print and g_printerr) go to diagnostic() and so to the application's log,
// never straight to standard error or output, where a full pipe would hold
// the thread that said them. Set once, before anything of GLib or GTK runs
// (gtk_init among it); debug and info messages are kept only where
// G_MESSAGES_DEBUG asks for them, as GLib's own writer keeps them.
//
//   platform::facts::route_glib_messages();
namespace platform::facts {

void route_glib_messages();

}  // namespace platform::facts
