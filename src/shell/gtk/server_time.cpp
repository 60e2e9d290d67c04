/*
 * Asks the X server for its current timestamp on the widget's window, falling back to
 * GDK_CURRENT_TIME elsewhere.
 */
#include "shell/gtk/server_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zelnor::shell {

guint32 serverTime(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(widget);
    // The window is null until the widget is realised, and under Wayland it is not an X11 window.
    if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
    (void)widget;
    return GDK_CURRENT_TIME;
}

}  // namespace zelnor::shell
