// The application process on Linux: the application, the tunnel, the tray icon and the
// page's bridge, on a GLib main loop, without GTK or WebKit. The window and its web view
// live in a process of their own (zelnor-window) that this one starts when the window is
// opened and ends when it goes to the tray, so that none of their memory stays behind.
// The two talk over a socket pair, one JSON text per line:
//   window -> here: {"t":"call","id":N,"method":M,"args":[...]}, {"t":"close"} (the window's
//                   close button), {"t":"loaded"} (the page is loaded), {"t":"fatal","message":S}
//   here -> window: {"t":"reply","id":N,"ok":B,"value":<JSON>|"error":S} (shell/linux/reply_line.h), {"t":"script","text":S}
//                   (an event for the page), {"t":"do","op":O,"on":B}, {"t":"end"}
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/methods.h"
#include "base/worker_pool.h"
#include "json/json.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/bridge_script.h"
#include "shell/linux/line_channel.h"
#include "shell/linux/reply_line.h"
#include "shell/linux/on_loop.h"
#include "shell/linux/sni_tray.h"
#include "shell/run.h"

namespace zelnor::shell {
namespace {

// How long a window prepared while the tray's menu is open waits to be asked for: from the
// menu's opening, and after it has closed.
constexpr guint kHoldMs = 10000;
constexpr guint kHoldAfterMenuMs = 2000;
// The answer to a page call past the bound of its method.
constexpr std::string_view kTooManyCalls = "درخواست‌های هم‌زمان از این نوع بیش از حد است";

std::string message(std::string_view t, std::initializer_list<std::pair<const char*, json::Value>> fields = {}) {
    json::Value v = json::Value::object();
    v["t"] = std::string(t);
    for (const auto& [k, value] : fields) v[k] = value;
    return v.dump();
}

// The window program lies next to this one. Empty when this program's own path cannot be
// read: never one in the working folder, which anybody may have chosen for us.
Result<std::filesystem::path> windowProgram() {
    auto self = platform::executablePath();
    if (!self) return std::unexpected(self.error());
    if (!self->is_absolute()) return fail("this program's path is not absolute");
    return self->parent_path() / "zelnor-window";
}

class AppShell final : public Shell {
public:
    AppShell(App& app, const ShellConfig& config) : app_(app), config_(config) {}

    // --- Shell, from any thread -------------------------------------------------------------------
    void minimise() override { command("minimise"); }
    void restore() override { command("restore"); }
    void show() override {
        onLoop([this] { openWindow(false); });
    }
    void toggleMaximise() override { command("maximise"); }
    void setAlwaysOnTop(bool on) override { command("above", on); }
    void quit() override {
        onLoop([this] { quitNow(); });
    }
    void openUrl(const std::string& url) override {
        onLoop([url] { g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr); });
    }
    void openFolder(const std::filesystem::path& folder) override {
        onLoop([folder] {
            if (gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr)) {
                g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
                g_free(uri);
            }
        });
    }
    // The window process links the engine; this is the version it was built with.
    std::string webEngineVersion() override { return "WebKitGTK " ZELNOR_WEBKIT_VERSION; }
    void emit(std::string_view event, std::string argsJson) override {
        std::string script = eventScript(event, argsJson);
        onLoop([this, script = std::move(script)] {
            // Without a window the event has nowhere to go: a page created later asks the
            // native side for the state instead.
            if (!window_ || window_->ending) return;
            if (window_->loaded) window_->channel->send(message("script", {{"text", script}}));
            else window_->queued.push_back(script);
        });
    }
    bool trayShown() override { return trayShown_.load(); }
    void hideToTray() override {
        onLoop([this] {
            if (!trayShown_) quitNow();
            else endWindow();
        });
    }

    // Runs the loop until the application quits; the window's first failure, if any.
    std::optional<Error> run(platform::InstanceLock* lock);

private:
    struct Window {
        GPid pid = 0;
        std::uint64_t generation = 0;
        std::unique_ptr<LineChannel> channel;
        bool loaded = false;
        bool ending = false;
        bool held = false;  // prepared off screen while the tray's menu is open
        guint holdTimer = 0;
        std::vector<std::string> queued;  // event scripts waiting for the page
        guint childWatch = 0;
        guint killTimer = 0;
    };

    void command(const char* op, bool on = false) {
        onLoop([this, op, on] {
            if (window_ && !window_->ending) window_->channel->send(message("do", {{"op", op}, {"on", on}}));
        });
    }

    void openWindow(bool minimised, bool held = false);
    void prepareWindow();
    void holdFor(guint ms);
    void endWindow();
    void quitNow();
    void onWindowLine(std::uint64_t generation, std::string_view line);
    void onWindowExit(std::uint64_t generation, int status);
    void onChannelLost(std::uint64_t generation);
    void refreshTray();

    App& app_;
    ShellConfig config_;
    // The page's calls, at most a few of each method at once; the tray's and the window's own
    // actions apart, so that no page call can hold them up.
    WorkerPool pool_{4, {.maxThreads = 48, .runningPerKey = 2, .waitingPerKey = 16}};
    WorkerPool own_{2};
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<SniTray> tray_;
    std::atomic<bool> trayShown_{false};
    bool trayAnswered_ = false;
    std::unique_ptr<Window> window_;
    std::uint64_t generations_ = 0;
    bool everLoaded_ = false;
    bool quitting_ = false;
    bool reopen_ = false;
    guint prepareNext_ = 0;  // a menu opened while the window was ending: how long the next one waits
    std::optional<Error> fatal_;
    platform::InstanceLock* lock_ = nullptr;
};

void AppShell::openWindow(bool minimised, bool held) {
    if (quitting_) return;
    if (window_) {
        if (held) return;
        if (window_->holdTimer) g_source_remove(std::exchange(window_->holdTimer, 0));
        window_->held = false;
        if (!window_->ending) window_->channel->send(message("do", {{"op", "show"}, {"on", false}}));
        else reopen_ = true;  // one that is ending is followed by a new one when it has gone
        return;
    }
    const auto found = windowProgram();
    if (!found) {
        std::fprintf(stderr, "zelnor: window process: %s\n", found.error().message().c_str());
        if (!everLoaded_) {
            fatal_ = Error(std::string("ساخت پنجره ممکن نشد: ") + found.error().message());
            onLoop([this] { quitNow(); });  // this may run before the loop, which would not see a quit
        }
        return;
    }
    const std::string program = found->string();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("zelnor: window channel");
        if (!everLoaded_) {
            fatal_ = Error("ساخت پنجره ممکن نشد (socketpair)");
            quitNow();
        }
        return;
    }
    std::vector<std::string> arguments{program, "--channel-fd", "3"};
    if (minimised) arguments.push_back("--minimized");
    if (held) arguments.push_back("--held");
    if (app_.hasKeptAccount()) arguments.push_back("--await-page");
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const gint sources[] = {fds[1]};
    const gint targets[] = {3};
    // An automated run drives the first window only: a later one is an ordinary window.
    gchar** environment = g_get_environ();
    if (generations_ > 0) {
        environment = g_environ_unsetenv(environment, "WEBKIT_INSPECTOR_SERVER");
        environment = g_environ_unsetenv(environment, "ZELNOR_AUTOMATION");
    }
    GPid pid = 0;
    GError* error = nullptr;
    const bool spawned = g_spawn_async_with_pipes_and_fds(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD,
                                                          nullptr, nullptr, -1, -1, -1, sources, targets, 1, &pid,
                                                          nullptr, nullptr, nullptr, &error);
    g_strfreev(environment);
    close(fds[1]);
    if (!spawned) {
        std::fprintf(stderr, "zelnor: window process: %s\n", error->message);
        if (!everLoaded_) fatal_ = Error(std::string("ساخت پنجره ممکن نشد: ") + error->message);
        g_error_free(error);
        close(fds[0]);
        if (!everLoaded_) quitNow();
        return;
    }
    auto w = std::make_unique<Window>();
    w->pid = pid;
    w->generation = ++generations_;
    const std::uint64_t generation = w->generation;
    w->channel = std::make_unique<LineChannel>(
        fds[0], [this, generation](std::string_view line) { onWindowLine(generation, line); },
        [this, generation] { onChannelLost(generation); });
    struct Exit {
        AppShell* shell;
        std::uint64_t generation;
    };
    w->childWatch = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer p) {
            auto* e = static_cast<Exit*>(p);
            g_spawn_close_pid(child);
            e->shell->onWindowExit(e->generation, status);
        },
        new Exit{this, generation}, [](gpointer p) { delete static_cast<Exit*>(p); });
    w->held = held;
    window_ = std::move(w);
}

// The tray's menu is open: "open" is likely next. Starting the window process now, off
// screen, spends the time the user takes to reach the item on WebKit's start.
void AppShell::prepareWindow() {
    if (quitting_ || !trayShown_) return;
    if (window_ && window_->ending) {
        // The last one is still on its way out (its exit may be seen only later): the next
        // is prepared when it has gone.
        prepareNext_ = kHoldMs;
        return;
    }
    if (!window_) openWindow(false, true);
    if (window_ && window_->held) holdFor(kHoldMs);
}

// A prepared window nobody asks for by then is released again.
void AppShell::holdFor(guint ms) {
    if (!window_ || !window_->held) return;
    if (window_->holdTimer) g_source_remove(window_->holdTimer);
    window_->holdTimer = g_timeout_add(ms, [](gpointer self) -> gboolean {
        auto& s = *static_cast<AppShell*>(self);
        s.window_->holdTimer = 0;
        s.endWindow();
        return G_SOURCE_REMOVE;
    }, this);
}

void AppShell::endWindow() {
    if (!window_ || window_->ending) return;
    window_->ending = true;
    if (window_->holdTimer) g_source_remove(std::exchange(window_->holdTimer, 0));
    window_->queued.clear();
    window_->channel->send(message("end"));
    // It lets WebKit write the page's stored data out first; one that hangs is ended.
    const GPid pid = window_->pid;
    window_->killTimer = g_timeout_add_seconds(5, [](gpointer p) -> gboolean {
        kill(static_cast<pid_t>(GPOINTER_TO_INT(p)), SIGKILL);
        return G_SOURCE_REMOVE;
    }, GINT_TO_POINTER(pid));
}

void AppShell::quitNow() {
    if (!quitting_) {
        quitting_ = true;
        // Page calls still waiting on the service end now: the way out never waits for them.
        app_.cancelServiceCalls();
        // From now on a new launch waits for the lock and starts the next instance.
        if (lock_) lock_->stop();
    }
    if (window_) endWindow();
    else g_main_loop_quit(loop_);
}

void AppShell::onWindowLine(std::uint64_t generation, std::string_view line) {
    if (!window_ || window_->generation != generation || window_->ending) return;
    auto msg = json::parse(line);
    if (!msg || !msg->is_object()) return;
    const json::Value* t = json::findMember(*msg, "t");
    if (!t || !t->is_string()) return;
    if (*t == "call") {
        const json::Value* id = json::findMember(*msg, "id");
        const json::Value* method = json::findMember(*msg, "method");
        const json::Value* args = json::findMember(*msg, "args");
        if (!id || !id->is_number_integer() || !method || !method->is_string() || !args) return;
        const std::string name = method->get<std::string>();
        auto reply = [this, generation, id = id->get<std::int64_t>()](const CallResult& r) {
            onLoop([this, generation, text = replyLine(id, r)] {
                // A call whose window has been released is answered into nothing.
                if (window_ && window_->generation == generation && !window_->ending) window_->channel->send(text);
                refreshTray();  // a connect or disconnect shows at once
            });
        };
        const bool queued =
            pool_.post(name, [this, reply, name, args = *args] { reply(callMethod(app_, name, args)); });
        // Refused while quitting, when nobody waits for the answer, or when too many of this
        // method are under way already.
        if (!queued && !quitting_) reply(std::unexpected(CallError{CallError::Kind::Rejected, std::string(kTooManyCalls)}));
    } else if (*t == "close") {
        // The window's own close never waits behind the page's calls.
        own_.post([this] {
            if (app_.ctx.load()) app_.WindowClose();
            else quit();
        });
    } else if (*t == "loaded") {
        window_->loaded = true;
        everLoaded_ = true;
        for (const std::string& script : std::exchange(window_->queued, {}))
            window_->channel->send(message("script", {{"text", script}}));
        // A page created while a tunnel runs takes it from the native side.
        if (app_.tunnelActive()) window_->channel->send(message("script", {{"text", eventScript("connection-changed", "[]")}}));
    } else if (*t == "fatal") {
        const json::Value* m = json::findMember(*msg, "message");
        if (!everLoaded_ && m && m->is_string()) fatal_ = Error(m->get<std::string>());
    }
}

// A window that no longer reads or writes its channel is of no use: it is ended, and its
// exit counts as the window gone by itself. One that is ending closes it on its own way out.
void AppShell::onChannelLost(std::uint64_t generation) {
    if (!window_ || window_->generation != generation || window_->ending) return;
    kill(static_cast<pid_t>(window_->pid), SIGKILL);
}

void AppShell::onWindowExit(std::uint64_t generation, int status) {
    if (!window_ || window_->generation != generation) return;
    // A prepared window nobody saw that fails is started again when the user opens it.
    const bool asked = window_->ending || window_->held;
    if (window_->killTimer) g_source_remove(window_->killTimer);
    if (window_->holdTimer) g_source_remove(window_->holdTimer);
    window_.reset();
    if (quitting_) {
        g_main_loop_quit(loop_);
        return;
    }
    const guint prepareHold = std::exchange(prepareNext_, 0);
    if (asked) {  // released to the tray
        if (std::exchange(reopen_, false)) {
            openWindow(false);
        } else if (prepareHold && trayShown_) {
            openWindow(false, true);
            holdFor(prepareHold);
        }
        return;
    }
    // The window went by itself.
    if (!everLoaded_) {
        if (!fatal_) fatal_ = Error("پنجره برنامه باز نشد (وضعیت خروج " + std::to_string(status) + ")");
        quitNow();
        return;
    }
    std::fprintf(stderr, "zelnor: the window process ended (status %d)\n", status);
    if (!trayShown_) quitNow();  // as when the window closes: the application goes with it
}

void AppShell::refreshTray() {
    if (!tray_ || !trayShown_) return;
    if (auto status = app_.trayStatus()) tray_->update(*status);
}

std::optional<Error> AppShell::run(platform::InstanceLock* lock) {
    lock_ = lock;
    loop_ = g_main_loop_new(nullptr, FALSE);
    SniTray::Handlers handlers;
    handlers.open = [this] { openWindow(false); };
    handlers.connectOrDisconnect = [this] {
        own_.post([this] {
            app_.trayConnectOrDisconnect();
            onLoop([this] { refreshTray(); });
        });
        onLoop([this] { refreshTray(); });
    };
    handlers.quit = [this] { quitNow(); };
    handlers.menuShown = [this](bool open) {
        if (open) {
            prepareWindow();
        } else {
            holdFor(kHoldAfterMenuMs);  // the click on "open" may come just after the menu closes
            if (prepareNext_) prepareNext_ = kHoldAfterMenuMs;
        }
    };
    handlers.shownChanged = [this](bool shown) {
        trayShown_ = shown;
        const bool first = !std::exchange(trayAnswered_, true);
        if (shown) refreshTray();
        // Started for the tray without one, or the tray host went while the window was
        // released: the window is the only way back in.
        if (!shown && !quitting_ && (!window_ || window_->held)) openWindow(first && config_.startMinimised);
    };
    tray_ = std::make_unique<SniTray>(std::move(handlers));
    if (!config_.startMinimised) openWindow(false);
    const guint timer = g_timeout_add_seconds(2, [](gpointer self) -> gboolean {
        static_cast<AppShell*>(self)->refreshTray();
        return G_SOURCE_CONTINUE;
    }, this);

    g_main_loop_run(loop_);

    g_source_remove(timer);
    if (lock_) lock_->stop();
    // Calls under way finish (those on the service are cancelled); calls not yet started are
    // dropped with their window.
    app_.cancelServiceCalls();
    pool_.stop();
    own_.stop();
    tray_.reset();
    g_main_loop_unref(loop_);
    return fatal_;
}

}  // namespace

Result<void> runShell(App& app, const ShellConfig& config) {
    // A write to a window (or a second launch) whose reading side is gone fails instead of
    // ending the application before its shutdown. A handler rather than SIG_IGN: the
    // processes started from here get the default.
    struct sigaction brokenPipe {};
    brokenPipe.sa_handler = [](int) {};
    sigemptyset(&brokenPipe.sa_mask);
    brokenPipe.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &brokenPipe, nullptr);
    const bool automation =
        platform::env("ZELNOR_AUTOMATION") == "1" && !platform::env("WEBKIT_INSPECTOR_SERVER").empty();
    if (!automation) {
        // WebKit opens a remote inspector whenever these are set: no developer tools.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }

    std::unique_ptr<platform::InstanceLock> lock;
    if (!automation) {
        std::error_code ec;
        platform::ForwardedLaunch self{config.arguments, std::filesystem::current_path(ec).string()};
        if (auto folder = platform::instanceFolder(); !folder) {
            std::fprintf(stderr, "zelnor: single-instance lock unavailable: %s\n", folder.error().message().c_str());
        } else {
            auto acquired = platform::acquireInstance(*folder, config.singleInstanceId, self);
            if (!acquired) return zelnor::fail("واگذاری اجرا به نمونه در حال اجرا ممکن نشد", acquired.error());
            if (!*acquired) return {};  // handed to the running instance
            lock = std::move(*acquired);
        }
    }
    g_set_prgname("zelnor");

    // Never freed: a background task of the application may still hold it when the loop ends.
    auto* shell = new AppShell(app, config);
    if (lock)
        lock->serve([&app](platform::ForwardedLaunch l) { app.handleSecondLaunch(l.arguments, l.workingDirectory); });
    std::thread starter([&app, shell] { app.startup(shell); });
    std::optional<Error> fatal = shell->run(lock.get());
    starter.join();
    app.shutdown(shell);
    lock.reset();  // only now may the next instance start: our core is stopped
    if (fatal) return std::unexpected(*fatal);
    return {};
}

}  // namespace zelnor::shell
