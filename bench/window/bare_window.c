/* The reference for the startup benchmark: the least a WebKitGTK window does, one
 * window and one web view showing an empty page, with the client's window size and
 * background so that both start from the same picture. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kEmptyPage[] = "<!DOCTYPE html><html><body style=\"background:#fff\"></body></html>";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 740);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #020617; }", -1, NULL);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GdkRGBA bg = {2 / 255.0, 6 / 255.0, 23 / 255.0, 1};
    webkit_web_view_set_background_color(view, &bg);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(view, kEmptyPage, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
