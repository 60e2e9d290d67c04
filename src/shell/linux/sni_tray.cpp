/*
 * Publishes a tray icon on the D-Bus session bus as a StatusNotifierItem object plus a dbusmenu
 * object, both served through one vtable whose callbacks pick the interface by name. The
 * constructor checks that a session bus already exists, registers both objects, claims a
 * well-known name or falls back to the connection's unique name, and watches for the watcher
 * service. When the watcher appears, registerWithWatcher asks it to show the item, and setShown
 * reports the outcome once per change through shownChanged. update stores the new status and emits
 * only the signals whose content changed, so hosts re-read it through onProperty and the menu
 * methods. Menu clicks become handler calls queued with onLoop, never run inside a D-Bus call.
 */
#include "shell/linux/sni_tray.h"

#include <cstdint>
#include <cstdio>

#include <unistd.h>

#include "shell/linux/on_loop.h"

namespace zelnor::shell {
namespace {

#include "shell/tray_icons.inc"

// The two paths are where the objects are registered and where signals are emitted; the two
// interface names are how onMethod and onProperty tell callers for the item from callers for the
// menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Parsed per tray in the constructor, and only interfaces[0] is registered, so each string must
// declare its interface first.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconThemePath" type="s" access="read"/>
<property name="Menu" type="o" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<property name="IconName" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/><property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/><property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/><property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
<arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/>
<arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
<arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
<arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
<arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
<arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
<signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface></node>)xml";

// Menu items by id; 0 is the root.
enum Item { kRoot = 0, kOpen = 1, kConnect = 2, kSeparator = 3, kQuit = 4 };

// Pixels as the item's IconPixmap wants them: ARGB, 32 bits, in network byte order.
GVariant* pixmapOf(const unsigned char* rgba, int size) {
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    // rgba holds size*size pixels of four bytes each; every pixel is reordered from R,G,B,A to
    // A,R,G,B, so a pixel {10,20,30,255} goes out as {255,10,20,30}.
    for (int i = 0; i < size * size; ++i) {
        const unsigned char* p = rgba + 4 * i;
        for (unsigned char b : {p[3], p[0], p[1], p[2]}) g_variant_builder_add(&bytes, "y", b);
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // One entry whose width and height are both size; the array built above is consumed here.
    g_variant_builder_add(&list, "(ii@ay)", size, size, g_variant_builder_end(&bytes));
    return g_variant_builder_end(&list);
}

// An empty a(iiay), used for the overlay and for the tooltip's icon.
GVariant* emptyPixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

SniTray::SniTray(Handlers handlers) : handlers_(std::move(handlers)) {
    // Passed to the registration call so that the destructor can cancel a reply still on its way.
    cancel_ = g_cancellable_new();
    GError* error = nullptr;
    // Only a session bus that is there: GLib would otherwise start one of its own for the display.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    // The bus counts as present if the address variable is non-empty, or if the runtime directory
    // holds a "bus" entry: with no address but XDG_RUNTIME_DIR=/r and a file /r/bus, the bus is
    // tried.
    const bool busThere = (address && *address) ||
                          (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
    if (busThere) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Parsed even when there is no bus, because the destructor unrefs both without a check.
    itemInfo_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    menuInfo_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    auto noTray = [this] {
        // Answered from the loop, like every later change.
        g_idle_add([](gpointer self) -> gboolean {
            static_cast<SniTray*>(self)->setShown(false);
            return G_SOURCE_REMOVE;
        }, this);
    };
    if (!bus_) {
        // error is null when no bus was found and none was tried, so nothing is printed then.
        if (error) std::fprintf(stderr, "zelnor: no tray icon: %s\n", error->message);  // no bus at all is no news
        g_clear_error(&error);
        noTray();
        return;
    }
    // The session bus ending must not end the application with it (and its tunnel unstopped).
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // One static table serves both objects; with no set_property entry, property writes are
    // refused by GDBus.
    static const GDBusInterfaceVTable vtable = {&SniTray::onMethod, &SniTray::onProperty, nullptr, {}};
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, itemInfo_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
    menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo_->interfaces[0], &vtable, this, nullptr,
                                                    nullptr);
    // With process id 4242 this is "org.kde.StatusNotifierItem-4242-1".
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Blocks for at most two seconds; on any failure owned is null and result stays 0, which leads
    // to the unique name below.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint result = 0;
    if (owned) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
    }
    // 1: the primary owner. Otherwise the unique name serves as well.
    if (result != 1) busName_ = g_dbus_connection_get_unique_name(bus_);
    // GLib calls one of the two callbacks once after the watch starts and again on every change,
    // so the item is registered anew each time a watcher appears and hidden when it goes.
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<SniTray*>(self)->registerWithWatcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SniTray*>(self)->setShown(false); }, this,
        nullptr);
}

SniTray::~SniTray() {
    // Cancelled first so a registration reply still pending sees CANCELLED and returns without
    // touching this object.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) {
        if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
        if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
        // Writes queued outgoing messages before the connection reference is dropped.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_dbus_node_info_unref(itemInfo_);
    g_dbus_node_info_unref(menuInfo_);
}

void SniTray::registerWithWatcher() {
    g_dbus_connection_call(
        bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // Checked before anything else, since on cancellation self may already be destroyed.
            if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;  // the tray is gone
            }
            if (r) g_variant_unref(r);
            if (error) {
                std::fprintf(stderr, "zelnor: the tray host refused the icon: %s\n", error->message);
                g_error_free(error);
            }
            // Shown only if the watcher answered; a refusal or timeout reports false.
            static_cast<SniTray*>(self)->setShown(r != nullptr);
        },
        this);
}

void SniTray::setShown(bool shown) {
    // The first answer always counts as a change, so shownChanged runs once even if the first
    // result is false.
    const bool changed = shown != shown_ || !answered_;
    shown_ = shown;
    answered_ = true;
    if (changed && handlers_.shownChanged) handlers_.shownChanged(shown);
}

void SniTray::signal(const char* path, const char* iface, const char* name, GVariant* params) {
    if (bus_) g_dbus_connection_emit_signal(bus_, nullptr, path, iface, name, params, nullptr);
}

void SniTray::update(const TrayStatus& status) {
    // All three comparisons read the old status_, so they must come before the assignment below.
    const bool icon = status.icon != status_.icon;
    const std::string label = trayConnectLabel(status);
    const bool menu = label != connectLabel_;
    // A new icon always forces a tooltip signal as well, even if the text is the same.
    const bool tip = icon || trayTooltip(status) != trayTooltip(status_);
    status_ = status;
    connectLabel_ = label;
    if (icon) signal(kItemPath, kItemIface, "NewIcon", nullptr);
    if (tip) signal(kItemPath, kItemIface, "NewToolTip", nullptr);
    // The revision is incremented before sending, so the signal and the next GetLayout reply carry
    // the same number.
    if (menu) signal(kMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", ++revision_, 0));
}

GVariant* SniTray::pixmap() {
    // Off, and any value not listed, falls through to the off image.
    switch (status_.icon) {
    case TrayIcon::Connecting: return pixmapOf(kTrayIcon_connecting, 32);
    case TrayIcon::Connected: return pixmapOf(kTrayIcon_connected, 32);
    case TrayIcon::Warning: return pixmapOf(kTrayIcon_warning, 32);
    case TrayIcon::Off: break;
    }
    return pixmapOf(kTrayIcon_off, 32);
}

GVariant* SniTray::itemProperty(const std::string& name) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("zelnor");
    if (name == "Title") return g_variant_new_string("Zelnor");
    // Only the warning icon asks for attention; every other status is Active.
    if (name == "Status") return g_variant_new_string(status_.icon == TrayIcon::Warning ? "NeedsAttention" : "Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The attention image is the same as the normal one.
    if (name == "IconPixmap" || name == "AttentionIconPixmap") return pixmap();
    if (name == "OverlayIconPixmap") return emptyPixmap();
    if (name == "ToolTip") {
        // Hosts read the tooltip's body as markup; names from the service are text.
        gchar* tip = g_markup_escape_text(trayTooltip(status_).c_str(), -1);
        // Icon name empty, no icon pixels, a fixed title, then the escaped body.
        GVariant* v = g_variant_new("(s@a(iiay)ss)", "", emptyPixmap(), "Zelnor", tip);
        g_free(tip);
        return v;
    }
    // Any other name, declared or not, gets an empty string rather than an error.
    return g_variant_new_string("");  // the icon names and theme path: none, the pixels are given
}

GVariant* SniTray::menuProperty(const std::string& name) {
    // A null return for unknown names becomes an UnknownProperty error in onProperty.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("rtl");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

GVariant* SniTray::itemProperties(int id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // A label's underscore marks its access key: the game's name, from the service, is shown as it is.
    auto label = [&](std::string_view text) {
        std::string plain;
        // Each underscore is doubled so it shows literally: "A_B" becomes "A__B".
        for (char c : text) plain += c == '_' ? std::string("__") : std::string(1, c);
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(plain.c_str()));
    };
    switch (id) {
    case kRoot: g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu")); break;
    case kOpen: label(kTrayOpen); break;
    case kConnect:
        label(connectLabel_);
        // An empty connect label hides the item instead of showing a blank entry.
        if (connectLabel_.empty()) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(FALSE));
        break;
    case kSeparator: g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator")); break;
    case kQuit: label(kTrayQuit); break;
    default: break;
    }
    return g_variant_builder_end(&b);
}

GVariant* SniTray::layout() {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The layout is fixed and complete: parentId, depth and requested property names from
    // GetLayout are ignored, and every child has an empty child list.
    for (int id : {kOpen, kConnect, kSeparator, kQuit}) {
        GVariant* child = g_variant_new("(i@a{sv}@av)", id, itemProperties(id),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        g_variant_builder_add(&children, "v", child);
    }
    return g_variant_new("(i@a{sv}@av)", 0, itemProperties(kRoot), g_variant_builder_end(&children));
}

// Handlers run from the loop after the answer has gone: one may end the tray.
void SniTray::menuEvent(int id, const std::string& event) {
    // Root open and close go to menuShown, not to the click handlers.
    if (id == kRoot && (event == "opened" || event == "closed")) {
        // The handler is copied into the queued call, so it stays valid even if the tray is
        // destroyed before it runs.
        if (handlers_.menuShown) onLoop([fn = handlers_.menuShown, open = event == "opened"] { fn(open); });
        return;
    }
    if (event != "clicked") return;
    // Only clicks on the three action items map to handlers; the separator, the root and unknown
    // ids select nothing.
    std::function<void()>* fn = id == kOpen      ? &handlers_.open
                                : id == kConnect ? &handlers_.connectOrDisconnect
                                : id == kQuit    ? &handlers_.quit
                                                 : nullptr;
    // Queued, not called, so the D-Bus answer is sent before a handler that may destroy the tray.
    if (fn && *fn) onLoop(*fn);
}

void SniTray::onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto& t = *static_cast<SniTray*>(self);
    const std::string m = method;
    // Of the item's methods only Activate acts; ContextMenu, SecondaryActivate and Scroll are
    // answered empty.
    if (std::string_view(iface) == kItemIface) {
        // A left click opens the window, as the first menu item does.
        if (m == "Activate") t.menuEvent(kOpen, "clicked");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (m == "GetLayout") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", t.revision_, t.layout()));
    } else if (m == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(aias)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        // Ids outside 0 to 4 are left out of the answer without an error.
        for (gint32 id; g_variant_iter_next(ids, "i", &id);)
            if (id >= kRoot && id <= kQuit) g_variant_builder_add(&b, "(i@a{sv})", id, t.itemProperties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* props = t.itemProperties(id);
        // props is floating; ref_sink then unref frees it, while v holds its own reference and is
        // released after the reply.
        GVariant* v = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
        if (v) g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
        else g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "no such property");
        if (v) g_variant_unref(v);
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
        t.menuEvent(id, event);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) t.menuEvent(id, event);
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (m == "AboutToShow") {
        gint32 id = -1;
        g_variant_get(params, "(i)", &id);
        // Only the root reports opening here; closing arrives only through Event.
        if (id == kRoot) t.menuEvent(kRoot, "opened");
        // FALSE because GetLayout always builds the menu fresh, so no refresh is needed.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        // Neither list names an id, and unlike AboutToShow this call never reports the menu as
        // opened.
        GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

GVariant* SniTray::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                              GError** error, gpointer self) {
    auto& t = *static_cast<SniTray*>(self);
    // Any interface other than the item's is treated as the menu's, matching the two registered
    // objects.
    GVariant* v = std::string_view(iface) == kItemIface ? t.itemProperty(name) : t.menuProperty(name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

}  // namespace zelnor::shell
