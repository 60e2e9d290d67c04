#pragma once
// Kept apart: the X11 headers define macros (Success, None, Status) that clash with our names.
#include <gtk/gtk.h>

namespace zelnor::shell {

// The display server's current time for the widget's window, GDK_CURRENT_TIME when unknown.
guint32 serverTime(GtkWidget* widget);

}  // namespace zelnor::shell
