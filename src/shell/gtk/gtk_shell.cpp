// The window process on GTK 3 + WebKitGTK 4.1: the window and its web view, started by the
// application process (shell/linux/app_shell.cpp) and connected to it by a socket on which
// the page's calls go out and their answers, events and window commands come in. All GTK
// and WebKit work happens on the thread that runs the event loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/page_data.h"
#include "json/json.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/bridge_script.h"
#include "shell/gtk/server_time.h"
#include "shell/linux/line_channel.h"
#include "shell/linux/on_loop.h"
#include "shell/linux/reply_line.h"
#include "shell/page.h"
#include "shell/run.h"
#include "zelnor/build_settings.h"

namespace zelnor::shell {
namespace {

constexpr const char* kAppName = "zelnor";
// A loaded page that has not said it is ready by then is shown as it is.
constexpr guint kReadyLimitMs = 1500;
// Test channel of automation mode: the page asks the native side to emit an event.
constexpr const char* kAutomationHandler = "zelnorAutomation";

// The web view is driven by WebKitWebDriver only when both are set; the driver sets
// WEBKIT_INSPECTOR_SERVER, the test run sets ZELNOR_AUTOMATION.
bool automationRequested() {
    return platform::env("ZELNOR_AUTOMATION") == "1" && !platform::env("WEBKIT_INSPECTOR_SERVER").empty();
}

std::string takeString(char* s) {
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

class GtkShell final {
public:
    GtkShell(int channelFd, const ShellConfig& config, bool automation)
        : channel_(
              channelFd, [this](std::string_view line) { onChannelLine(line); },
              [this] {
                  // The application went: so does its window.
                  if (window_) gtk_widget_destroy(window_);
              }),
          config_(config),
          automation_(automation),
          pageReady_(!config.awaitPage),
          held_(config.startHeld) {}

    Result<void> create();

    // Window commands from the application.
    void command(std::string_view op, bool on) {
        if (!window_) return;
        if (op == "minimise") {
            gtk_window_iconify(window());
        } else if (op == "restore") {
            // Asked whatever our last window-state event said: a maximise the window manager
            // has made but not yet told us of is undone too.
            gtk_window_unmaximize(window());
            gtk_window_deiconify(window());
        } else if (op == "show") {
            if (!shown_) {  // prepared off screen: on screen as soon as the page is ready
                held_ = false;
                showWhenReady();
                return;
            }
            gtk_window_deiconify(window());
            present();
        } else if (op == "maximise") {
            if (maximised_) gtk_window_unmaximize(window());
            else gtk_window_maximize(window());
        } else if (op == "above") {
            gtk_window_set_keep_above(window(), on);
        }
    }
    void emit(std::string_view event, std::string argsJson) {
        std::string script = eventScript(event, argsJson);
        onUi([script = std::move(script)](GtkShell& s) { s.runScript(script); });
    }

    // After the loop: lets WebKit's helper processes end on their own, so that the page's
    // stored data reaches the disk, and waits a little for them.
    void close();

    std::optional<Error> fatal;
    // Tells the application why the window could not be made.
    void report(const Error& e) { send("fatal", json::Value{{"message", e.message()}}); }

private:
    void runScript(const std::string& script) {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    }
    void send(std::string_view type, json::Value fields = json::Value::object()) {
        fields["t"] = std::string(type);
        channel_.send(fields.dump());
    }
    void onChannelLine(std::string_view line);
    // The close button and the page's window.close(): the application decides.
    void requestClose() { send("close"); }

    GtkWindow* window() { return GTK_WINDOW(window_); }

    // Runs fn on the UI thread while the window exists.
    void onUi(std::function<void(GtkShell&)> fn) {
        onLoop([this, fn = std::move(fn)] {
            if (window_) fn(*this);
        });
    }

    void present() {
        gtk_widget_show_all(window_);
        // A real time stamp lets the window manager give the focus to us.
        gtk_window_present_with_time(window(), serverTime(window_));
    }

    void fail(Error e) {
        if (!fatal) {
            fatal = std::move(e);
            send("fatal", json::Value{{"message", fatal->message()}});
        }
        if (window_) gtk_widget_destroy(window_);
    }

    WebKitWebContext* createContext();
    void handleCall(const json::Value& msg, JSCValue* value, WebKitScriptMessageReply* reply);
    void handleDrag();
    void serve(WebKitURISchemeRequest* request);

    // --- signal handlers --------------------------------------------------------------------------------------
    static void onDestroy(GtkWidget*, gpointer self) {
        auto& s = *static_cast<GtkShell*>(self);
        if (s.showLimit_) g_source_remove(std::exchange(s.showLimit_, 0));
        s.window_ = nullptr;
        s.view_ = nullptr;
        gtk_main_quit();
    }
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkShell*>(self)->requestClose();
        return TRUE;
    }
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        static_cast<GtkShell*>(self)->maximised_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        return FALSE;
    }
    static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer);
    static gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer) {
        // Ctrl + wheel would zoom the page; pinch gestures arrive as their own events.
        return (e->state & GDK_CONTROL_MASK) != 0;
    }
    static gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer self) {
        auto& s = *static_cast<GtkShell*>(self);
        if (e->button != GDK_BUTTON_PRIMARY) return FALSE;
        if (e->type == GDK_BUTTON_PRESS) {
            s.press_ = {true, e->x_root, e->y_root, e->time};
        } else if (e->type == GDK_BUTTON_RELEASE) {
            s.press_.down = false;
        }
        return FALSE;
    }
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto& s = *static_cast<GtkShell*>(self);
        if (event != WEBKIT_LOAD_FINISHED || s.loaded_) return;
        s.loaded_ = true;
        s.send("loaded");
        if (!s.pageReady_) {
            s.showLimit_ = g_timeout_add(
                kReadyLimitMs,
                [](gpointer self) -> gboolean {
                    auto& s = *static_cast<GtkShell*>(self);
                    s.showLimit_ = 0;
                    s.readyLimitPassed_ = true;
                    s.showWhenReady();
                    return G_SOURCE_REMOVE;
                },
                &s);
        }
        s.showWhenReady();
    }
    // Once the page is loaded, and when it has something to restore, once it says it is
    // ready (it has drawn the account and connection the application kept): the window never
    // comes up with a splash that the dashboard replaces a moment later. A prepared window
    // also waits to be asked.
    void showWhenReady() {
        if (shown_ || held_ || !window_ || !loaded_ || !(pageReady_ || readyLimitPassed_)) return;
        shown_ = true;
        if (showLimit_) g_source_remove(std::exchange(showLimit_, 0));
        gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
        if (config_.startMinimised) {
            gtk_window_iconify(window());  // before mapping: the window maps minimised
            gtk_widget_show_all(window_);
        } else {
            present();
        }
    }
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        auto& s = *static_cast<GtkShell*>(self);
        if (!s.loaded_) s.fail(Error("فرایند نمای وب پیش از بارگذاری صفحه به پایان رسید (WebKitWebProcess)"));
    }
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }
    static void onViewClose(WebKitWebView*, gpointer self) {
        auto& s = *static_cast<GtkShell*>(self);
        if (s.window_) s.requestClose();
    }
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
    static gboolean onAutomationMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self);
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer self) {
        return static_cast<GtkShell*>(self)->view_;
    }

    LineChannel channel_;
    // The page's calls waiting for their answers, by id.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::map<std::int64_t, Pending> pending_;
    std::int64_t nextCall_ = 0;
    ShellConfig config_;
    bool automation_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
    bool pageReady_ = false;
    bool readyLimitPassed_ = false;
    bool shown_ = false;
    bool held_ = false;  // prepared off screen until the application says show
    guint showLimit_ = 0;  // shows a loaded page that never says it is ready
    bool maximised_ = false;
    struct Press {
        bool down = false;
        double xRoot = 0, yRoot = 0;
        guint32 time = 0;
    } press_;
};

gboolean GtkShell::onKey(GtkWidget*, GdkEventKey* e, gpointer) {
    // The browser's own shortcuts: find, print, reload, zoom, inspector.
    const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
    const guint key = gdk_keyval_to_lower(e->keyval);
    if (mods == 0) return key == GDK_KEY_F3 || key == GDK_KEY_F5 || key == GDK_KEY_F12;
    if (mods == GDK_SHIFT_MASK) return key == GDK_KEY_F3;
    if (mods == GDK_CONTROL_MASK) {
        switch (key) {
        case GDK_KEY_f: case GDK_KEY_g: case GDK_KEY_p: case GDK_KEY_r: case GDK_KEY_F5:
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
        case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
            return TRUE;
        default:
            return FALSE;
        }
    }
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
        switch (key) {
        case GDK_KEY_i: case GDK_KEY_j: case GDK_KEY_c: case GDK_KEY_g: case GDK_KEY_r:
        case GDK_KEY_plus: case GDK_KEY_equal:
            return TRUE;
        default:
            return FALSE;
        }
    }
    return FALSE;
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
    // The bridge is for our page only: the web view never leaves the page's origin and
    // opens no windows.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
        const std::string_view uri = webkit_uri_request_get_uri(request);
        if (!uri.starts_with(kPageUrl)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const PageFile* file = nullptr;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        const char* host = g_uri_get_host(uri);
        if (host && kPageHost == host) file = findPageFile(g_uri_get_path(uri));
        g_uri_unref(uri);
    }
    static constexpr std::string_view kNotFound = "not found";
    const void* data = file ? static_cast<const void*>(file->data.data()) : kNotFound.data();
    const gsize size = file ? file->data.size() : kNotFound.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    if (file) {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, std::string(file->contentType).c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    static const std::string policy = contentSecurityPolicy(settings::ServiceOrigin);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    auto& s = *static_cast<GtkShell*>(self);
    auto msg = json::parse(takeString(jsc_value_to_string(value)));
    const json::Value* kind = msg && msg->is_object() ? json::findMember(*msg, "kind") : nullptr;
    if (kind && *kind == "call") {
        s.handleCall(*msg, value, reply);
    } else if (kind && (*kind == "drag" || *kind == "ready")) {
        if (*kind == "drag") {
            s.handleDrag();
        } else {
            s.pageReady_ = true;
            s.showWhenReady();
        }
        JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
    } else {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    }
    return TRUE;
}

void GtkShell::handleCall(const json::Value& msg, JSCValue* value, WebKitScriptMessageReply* reply) {
    const json::Value* method = json::findMember(msg, "method");
    const json::Value* args = json::findMember(msg, "args");
    if (!method || !method->is_string() || !args) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
        return;
    }
    if (channel_.closed()) {
        webkit_script_message_reply_return_error_message(reply, "the application has ended");
        return;
    }
    // The answer is built in the context the message came in, kept until then.
    const std::int64_t id = ++nextCall_;
    pending_[id] = Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    send("call", json::Value{{"id", id}, {"method", *method}, {"args", *args}});
}

void GtkShell::onChannelLine(std::string_view line) {
    // An answer is passed on to the page as the JSON text it is: the page parses it, once.
    if (auto reply = readReplyLine(line)) {
        auto it = pending_.find(reply->id);
        if (it == pending_.end()) return;
        const Pending p = it->second;
        pending_.erase(it);
        if (reply->ok) {
            GBytes* bytes = g_bytes_new_static(reply->value.data(), reply->value.size());
            JSCValue* result = jsc_value_new_string_from_bytes(p.context, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(p.reply, result);
            g_object_unref(result);
        } else {
            webkit_script_message_reply_return_error_message(p.reply, reply->error.c_str());
        }
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.context);
        return;
    }
    auto msg = json::parse(line);
    const json::Value* t = msg && msg->is_object() ? json::findMember(*msg, "t") : nullptr;
    if (!t || !t->is_string()) return;
    if (*t == "script") {
        const json::Value* text = json::findMember(*msg, "text");
        if (text && text->is_string()) runScript(text->get<std::string>());
    } else if (*t == "do") {
        const json::Value* op = json::findMember(*msg, "op");
        const json::Value* on = json::findMember(*msg, "on");
        if (op && op->is_string()) command(op->get<std::string>(), on && on->is_boolean() && on->get<bool>());
    } else if (*t == "end") {
        if (window_) gtk_widget_destroy(window_);
    }
}

void GtkShell::handleDrag() {
    // Only while the press that started it is still held: a late message must not
    // start a move after the button went up.
    if (!window_ || !press_.down) return;
    press_.down = false;
    gtk_window_begin_move_drag(window(), GDK_BUTTON_PRIMARY, static_cast<gint>(press_.xRoot),
                               static_cast<gint>(press_.yRoot), press_.time);
}

gboolean GtkShell::onAutomationMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto& s = *static_cast<GtkShell*>(self);
    auto msg = json::parse(takeString(jsc_value_to_string(value)));
    const json::Value* event = msg && msg->is_object() ? json::findMember(*msg, "event") : nullptr;
    const json::Value* args = msg && msg->is_object() ? json::findMember(*msg, "args") : nullptr;
    if (!event || !event->is_string() || !args || !args->is_array()) {
        webkit_script_message_reply_return_error_message(reply, "expected {event, args}");
        return TRUE;
    }
    json::Writer w;
    w.value(*args);
    // Later, the way the application's own events come.
    s.emit(event->get<std::string>(), w.take());
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAppName);
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), self);
}

WebKitWebContext* GtkShell::createContext() {
    // The page's stored data lives in a private folder named after the executable; where
    // none can be had, nothing is kept on disk.
    WebKitWebsiteDataManager* data = nullptr;
    if (auto folder = preparePageDataFolder(); !folder) {
        std::fprintf(stderr, "zelnor: page data not kept: %s\n", folder.error().message().c_str());
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        data = webkit_website_data_manager_new("base-data-directory", folder->c_str(), "base-cache-directory",
                                               (*folder / "cache").c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(
        context, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: a secure context for the page. CORS-enabled: module scripts and fetch.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

    if (automation_) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
    }
    return context;
}

// WebKit's helper processes: our children whose name starts with "WebKit".
std::vector<pid_t> webkitChildren() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with("WebKit")) pids.push_back(pid);
        }
    }
    return pids;
}

void GtkShell::close() {
    const auto helpers = webkitChildren();
    if (window_) gtk_widget_destroy(window_);
    // The network process writes local storage out when its connection to us closes;
    // it would be killed unfinished if we left first.
    if (context_) g_object_unref(std::exchange(context_, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto alive = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
    };
    while (std::ranges::any_of(helpers, alive) && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<void> GtkShell::create() {
    context_ = createContext();
    WebKitWebContext* context = context_;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridgeScript();
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr))
        return zelnor::fail("ثبت پل صفحه در نمای وب ممکن نشد");
    if (automation_) {
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kAutomationHandler).c_str(),
                         G_CALLBACK(onAutomationMessage), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kAutomationHandler, nullptr);
    }

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-write-console-messages-to-stdout",
        automation_ ? TRUE : FALSE, nullptr);
    // The page is a small, mostly still interface. Its animations and blur would switch
    // WebKit to GPU compositing, which costs about 80 MB and a third of a second before
    // the first paint (measured by bench/startup) and shows nothing the CPU path does not.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!view_) return zelnor::fail("ساخت نمای وب ممکن نشد");

    const auto& bg = config_.background;
    const GdkRGBA rgba{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(window(), config_.title.c_str());
    gtk_window_set_default_size(window(), config_.width, config_.height);
    GdkGeometry hints{};
    hints.min_width = config_.minWidth;
    hints.min_height = config_.minHeight;
    gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window(), TRUE);
    gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    char* rule = g_strdup_printf("window { background-color: #%02x%02x%02x; }", bg[0], bg[1], bg[2]);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "close", G_CALLBACK(onViewClose), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);

    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, std::string(kPageUrl).c_str());
    return {};
}

}  // namespace

Result<void> runWindowHost(int channelFd, const ShellConfig& config) {
    const bool automation = automationRequested();
    if (!automation) {
        // WebKit opens a remote inspector whenever these are set: no developer tools.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    g_set_prgname(kAppName);
    auto shell = std::make_unique<GtkShell>(channelFd, config, automation);
    if (!gtk_init_check(nullptr, nullptr)) {
        Error e("نمایشگر در دسترس نیست (DISPLAY)");
        shell->report(e);
        return std::unexpected(e);
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    if (auto r = shell->create(); !r) {
        shell->report(r.error());
        return r;
    }
    gtk_main();
    shell->close();
    if (shell->fatal) return std::unexpected(*shell->fatal);
    return {};
}

}  // namespace zelnor::shell
