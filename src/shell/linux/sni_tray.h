#pragma once
// The tray icon on Linux: a StatusNotifierItem with its menu (com.canonical.dbusmenu) on
// the session bus, shown while a StatusNotifierWatcher (the desktop's tray host) is there.
// Lives on the thread that runs the default GLib main context.
#include <functional>
#include <string>

#include <gio/gio.h>

#include "app/tray.h"

namespace zelnor::shell {

class SniTray {
public:
    struct Handlers {
        std::function<void()> open, connectOrDisconnect, quit;
        // The menu is about to show (true) or has closed (false): a chance to prepare the window.
        std::function<void(bool open)> menuShown;
        // The first answer comes once it is known whether a tray host took the icon;
        // later ones when a host comes or goes.
        std::function<void(bool shown)> shownChanged;
    };
    explicit SniTray(Handlers handlers);
    ~SniTray();
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    bool shown() const { return shown_; }
    void update(const TrayStatus& status);

private:
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onProperty(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                                const gchar* name, GError** error, gpointer self);
    GVariant* itemProperty(const std::string& name);
    GVariant* menuProperty(const std::string& name);
    GVariant* layout();
    GVariant* itemProperties(int id);
    GVariant* pixmap();
    void menuEvent(int id, const std::string& event);
    void signal(const char* path, const char* iface, const char* name, GVariant* params);
    void setShown(bool shown);
    void registerWithWatcher();

    Handlers handlers_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* itemInfo_ = nullptr;
    GDBusNodeInfo* menuInfo_ = nullptr;
    guint itemObject_ = 0, menuObject_ = 0, watch_ = 0;
    std::string busName_;
    bool shown_ = false;
    bool answered_ = false;
    TrayStatus status_;
    std::string connectLabel_;
    guint revision_ = 1;
    GCancellable* cancel_ = nullptr;
};

}  // namespace zelnor::shell
