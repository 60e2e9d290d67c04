// A stand-in for the web view runtime, for the Windows window tests. It exports the
// runtime's environment entry point and implements the interfaces the shell uses, just
// enough to act as a browser would: it shows a child window, records the settings the
// shell applies, loads the page and its assets through the shell's resource handler,
// and plays the page's side of the message channel.
//
// Everything it sees goes, one JSON object per line, to log.txt in the folder named by
// ZELNOR_STANDIN_DIR. A test drives it by appending lines to commands.txt there:
//   post <text>                  the page posts <text>
//   post-from <uri> <text>       a document at <uri> posts <text>
//   navigate <uri>               the page tries to navigate
//   new-window <uri>             the page tries to open a window
//   request <method> <uri>       a request the page's origin filter sees
//   window                       reports the top-level window's state
//   close-button                 the user presses the window's close button
//   process-failed <kind>        a runtime process ends
#include <windows.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/win32/webview2_api.h"

using nlohmann::json;
namespace wv2 = zelnor::wv2;

namespace {

// Converts UTF-16 to UTF-8 in two passes: the first call, with no buffer, returns the byte count
// needed, and the second fills a string of exactly that size. Empty input returns early, before
// any conversion call with a length of zero.
std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}
// The reverse of narrow, with the same two-pass sizing: the first call returns the count of UTF-16
// units needed, and the second writes them.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
// Strings handed out through COM getters are allocated with CoTaskMemAlloc so that the caller can
// free them with CoTaskMemFree. The copy includes the terminator: L"StandIn" is 7 characters, so 8
// wchar_t (16 bytes) are allocated and copied.
LPWSTR coCopy(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
    return p;
}
// Takes ownership of a string a COM getter returned, converts it to UTF-8 and frees it. A null
// pointer becomes "" and is not freed.
std::string takeCo(LPWSTR s) {
    std::string r = s ? narrow(s) : "";
    if (s) CoTaskMemFree(s);
    return r;
}

// GetEnvironmentVariableW returns 0 when the variable is unset and the size needed (including the
// terminator) when the buffer is too small. Both cases fall back to ".". For example, a
// 1500-character value returns 1501, which fails the n < 1024 test.
std::wstring folder() {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(L"ZELNOR_STANDIN_DIR", buf, 1024);
    return n > 0 && n < 1024 ? std::wstring(buf, n) : L".";
}

// Serialises log lines. Each call opens log.txt in append mode and closes it at the end of the
// scope, so every line reaches the file before log returns. dump(-1) keeps each object on one
// line, and the replace handler substitutes invalid UTF-8 instead of throwing.
std::mutex logMu;
void log(json j) {
    std::lock_guard g(logMu);
    std::ofstream out(std::filesystem::path(folder() + L"\\log.txt"), std::ios::app | std::ios::binary);
    out << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Work for the UI thread, delivered through a message-only window the way the runtime
// delivers its completions: later, from the message loop.
HWND queueWindow = nullptr;
// Guards queued between later, which pushes, and queueProc, which drains.
std::mutex queueMu;
std::deque<std::function<void()>> queued;
// The private message that tells queueWindow to drain queued.
constexpr UINT kRun = WM_APP + 7;
// One message is posted per task, but queueProc drains everything queued, so later messages may
// find the queue empty. queueWindow must already exist; the exported entry point runs setUp before
// anything can call later.
void later(std::function<void()> fn) {
    {
        std::lock_guard g(queueMu);
        queued.push_back(std::move(fn));
    }
    PostMessageW(queueWindow, kRun, 0, 0);
}

// A minimal IUnknown. QueryInterface returns the same pointer for IUnknown and for every IID that
// answers accepts, so any accepted IID must name an interface this object's layout begins with.
// The count starts at 1, so whoever calls new owns that first reference; this is why new objects
// are wrapped with Ref(p, false).
template <class I>
class Object : public I {
public:
    HRESULT __stdcall QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || answers(riid)) {
            *out = this;
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so AddRef and Release may be called from any thread.
    ULONG __stdcall AddRef() override { return ++refs_; }
    // Returns the count after the decrement. At zero the object deletes itself, and the virtual
    // destructor lets the derived members be destroyed too.
    ULONG __stdcall Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    virtual ~Object() = default;

protected:
    // Derived classes list the IIDs beyond IUnknown that they accept. IUnknown is matched before
    // this is called.
    virtual bool answers(REFIID) { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

#define UNUSED_SLOT(name) HRESULT __stdcall name() override { return E_NOTIMPL; }

// Holds one reference. With addRef false it adopts a reference the caller already owns: a freshly
// created object, or one that QueryInterface returned.
template <class T>
struct Ref {  // an owning pointer, enough for the stand-in
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* q, bool addRef = true) : p(q) { if (p && addRef) p->AddRef(); }
    Ref(const Ref& o) : p(o.p) { if (p) p->AddRef(); }
    // Copy-and-swap: the temporary's destructor releases the old pointer, so self-assignment
    // leaves the count unchanged.
    Ref& operator=(const Ref& o) { Ref t(o); std::swap(p, t.p); return *this; }
    ~Ref() { if (p) p->Release(); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p; }
};

// ---- settings --------------------------------------------------------------------------------------

class Settings final : public Object<wv2::Settings8> {
public:
    // Starts from the defaults listed here. The PROP getters and setters read and write this map,
    // and load logs it so that a test sees what the shell changed. All fifteen PROP names have
    // entries, so operator[] never inserts a new key.
    std::map<std::string, BOOL> values{{"IsScriptEnabled", TRUE},          {"IsWebMessageEnabled", TRUE},
                                       {"AreDefaultScriptDialogsEnabled", TRUE}, {"IsStatusBarEnabled", TRUE},
                                       {"AreDevToolsEnabled", TRUE},       {"AreDefaultContextMenusEnabled", TRUE},
                                       {"AreHostObjectsAllowed", TRUE},    {"IsZoomControlEnabled", TRUE},
                                       {"IsBuiltInErrorPageEnabled", TRUE}, {"AreBrowserAcceleratorKeysEnabled", TRUE},
                                       {"IsPasswordAutosaveEnabled", FALSE}, {"IsGeneralAutofillEnabled", TRUE},
                                       {"IsPinchZoomEnabled", TRUE},       {"IsSwipeNavigationEnabled", TRUE},
                                       {"IsReputationCheckingRequired", TRUE}};
    // One name per accepted QueryInterface call, in call order, with repeats kept.
    std::vector<std::string> asked;  // the interfaces the shell asked for

// #name stringises the property name, so the map key is exactly the name used in get_ and put_.
#define PROP(name)                                                                            \
    HRESULT __stdcall get_##name(BOOL* v) override { *v = values[#name]; return S_OK; }     \
    HRESULT __stdcall put_##name(BOOL v) override { values[#name] = v; return S_OK; }
    PROP(IsScriptEnabled) PROP(IsWebMessageEnabled) PROP(AreDefaultScriptDialogsEnabled) PROP(IsStatusBarEnabled)
    PROP(AreDevToolsEnabled) PROP(AreDefaultContextMenusEnabled) PROP(AreHostObjectsAllowed)
    PROP(IsZoomControlEnabled) PROP(IsBuiltInErrorPageEnabled) PROP(AreBrowserAcceleratorKeysEnabled)
    PROP(IsPasswordAutosaveEnabled) PROP(IsGeneralAutofillEnabled) PROP(IsPinchZoomEnabled)
    PROP(IsSwipeNavigationEnabled) PROP(IsReputationCheckingRequired)
#undef PROP
    HRESULT __stdcall get_UserAgent(LPWSTR* v) override { *v = coCopy(L"StandIn"); return S_OK; }
    // The user agent the shell sets is accepted and dropped; get_UserAgent keeps returning its
    // fixed value.
    HRESULT __stdcall put_UserAgent(LPCWSTR) override { return S_OK; }
    // Always reports 0 and ignores writes.
    HRESULT __stdcall get_HiddenPdfToolbarItems(int* v) override { *v = 0; return S_OK; }
    HRESULT __stdcall put_HiddenPdfToolbarItems(int) override { return S_OK; }

protected:
    // Only these five settings IIDs are accepted; each match also records its name in asked.
    // IUnknown is accepted earlier, in Object, and so is never recorded.
    bool answers(REFIID riid) override {
        const std::pair<const GUID*, const char*> known[] = {{&wv2::kIID_Settings, "Settings"},
                                                             {&wv2::kIID_Settings3, "Settings3"},
                                                             {&wv2::kIID_Settings5, "Settings5"},
                                                             {&wv2::kIID_Settings6, "Settings6"},
                                                             {&wv2::kIID_Settings8, "Settings8"}};
        for (auto& [iid, name] : known) {
            if (IsEqualIID(riid, *iid)) {
                asked.push_back(name);
                return true;
            }
        }
        return false;
    }
};

// ---- requests and responses -----------------------------------------------------------------------

class Response final : public Object<wv2::WebResourceResponse> {
public:
    // Filled by Environment::CreateWebResourceResponse. fetch reads these fields directly, not
    // through the getters.
    int status = 0;
    std::string reason, headers, body;
    UNUSED_SLOT(Unused_get_Content) UNUSED_SLOT(Unused_put_Content) UNUSED_SLOT(Unused_get_Headers)
    HRESULT __stdcall get_StatusCode(int* v) override { *v = status; return S_OK; }
    UNUSED_SLOT(Unused_put_StatusCode) UNUSED_SLOT(Unused_get_ReasonPhrase) UNUSED_SLOT(Unused_put_ReasonPhrase)
};

// fetch fills uri and method before the shell's handler sees them. Each getter returns a fresh
// CoTaskMem copy that the caller frees.
class Request final : public Object<wv2::WebResourceRequest> {
public:
    std::wstring uri, method;
    HRESULT __stdcall get_Uri(LPWSTR* v) override { *v = coCopy(uri); return S_OK; }
    UNUSED_SLOT(Unused_put_Uri)
    HRESULT __stdcall get_Method(LPWSTR* v) override { *v = coCopy(method); return S_OK; }
    UNUSED_SLOT(Unused_put_Method) UNUSED_SLOT(Unused_get_Content) UNUSED_SLOT(Unused_put_Content)
    UNUSED_SLOT(Unused_get_Headers)
};

// Carries a request to the shell's resource handler and takes back the response the handler
// chooses.
class ResourceArgs final : public Object<wv2::WebResourceRequestedEventArgs> {
public:
    Ref<Request> request;
    Ref<Response> response;
    HRESULT __stdcall get_Request(wv2::WebResourceRequest** v) override {
        // The caller owns the returned pointer, so a reference is added for it.
        request->AddRef();
        *v = request.p;
        return S_OK;
    }
    UNUSED_SLOT(Unused_get_Response)
    HRESULT __stdcall put_Response(wv2::WebResourceResponse* r) override {
        response = Ref<Response>(static_cast<Response*>(r));
        return S_OK;
    }
    UNUSED_SLOT(Unused_GetDeferral) UNUSED_SLOT(Unused_get_ResourceContext)
};

// ---- event arguments -------------------------------------------------------------------------------

class MessageArgs final : public Object<wv2::WebMessageReceivedEventArgs> {
public:
    // source is the document URI the message appears to come from; text is the posted string.
    std::wstring source, text;
    HRESULT __stdcall get_Source(LPWSTR* v) override { *v = coCopy(source); return S_OK; }
    // The JSON form is always an empty JSON string, so the posted text is available only through
    // TryGetWebMessageAsString.
    HRESULT __stdcall get_WebMessageAsJson(LPWSTR* v) override { *v = coCopy(L"\"\""); return S_OK; }
    HRESULT __stdcall TryGetWebMessageAsString(LPWSTR* v) override { *v = coCopy(text); return S_OK; }
};

// navigationAllowed reads cancel after the shell's handler has run.
class StartingArgs final : public Object<wv2::NavigationStartingEventArgs> {
public:
    std::wstring uri;
    BOOL cancel = FALSE;
    HRESULT __stdcall get_Uri(LPWSTR* v) override { *v = coCopy(uri); return S_OK; }
    UNUSED_SLOT(Unused_get_IsUserInitiated) UNUSED_SLOT(Unused_get_IsRedirected) UNUSED_SLOT(Unused_get_RequestHeaders)
    UNUSED_SLOT(Unused_get_Cancel)
    HRESULT __stdcall put_Cancel(BOOL v) override { cancel = v; return S_OK; }
    UNUSED_SLOT(Unused_get_NavigationId)
};

// Every navigation is reported as successful.
class CompletedArgs final : public Object<wv2::NavigationCompletedEventArgs> {
public:
    HRESULT __stdcall get_IsSuccess(BOOL* v) override { *v = TRUE; return S_OK; }
    UNUSED_SLOT(Unused_get_WebErrorStatus) UNUSED_SLOT(Unused_get_NavigationId)
};

// newWindow logs handled after the handler returns.
class NewWindowArgs final : public Object<wv2::NewWindowRequestedEventArgs> {
public:
    std::wstring uri;
    BOOL handled = FALSE;
    HRESULT __stdcall get_Uri(LPWSTR* v) override { *v = coCopy(uri); return S_OK; }
    UNUSED_SLOT(Unused_put_NewWindow) UNUSED_SLOT(Unused_get_NewWindow)
    HRESULT __stdcall put_Handled(BOOL v) override { handled = v; return S_OK; }
    UNUSED_SLOT(Unused_get_Handled) UNUSED_SLOT(Unused_get_IsUserInitiated) UNUSED_SLOT(Unused_GetDeferral)
    UNUSED_SLOT(Unused_get_WindowFeatures)
};

// kind is the number given in the process-failed command.
class FailedArgs final : public Object<wv2::ProcessFailedEventArgs> {
public:
    int kind = 0;
    HRESULT __stdcall get_ProcessFailedKind(int* v) override { *v = kind; return S_OK; }
};

// ---- the web view ------------------------------------------------------------------------------------

class Environment;

// Each add_ method keeps one handler per event, replacing any earlier one, and returns a fixed
// token from 1 to 6. filters drives fetch, source is the URI of the last allowed load, and script
// is every document script concatenated.
class WebView final : public Object<wv2::WebView> {
public:
    explicit WebView(Environment* env) : env_(env) {}
    // Adopts the reference that new created.
    Ref<Settings> settings{new Settings(), false};
    Ref<wv2::NavigationStartingHandler> onStarting;
    Ref<wv2::NavigationCompletedHandler> onCompleted;
    Ref<wv2::NewWindowRequestedHandler> onNewWindow;
    Ref<wv2::WebResourceRequestedHandler> onResource;
    Ref<wv2::WebMessageReceivedHandler> onMessage;
    Ref<wv2::ProcessFailedHandler> onFailed;
    std::vector<std::wstring> filters;
    std::wstring source, script;

    // Adds a reference for the caller, as every COM getter that returns an object must.
    HRESULT __stdcall get_Settings(wv2::Settings** v) override {
        settings->AddRef();
        *v = settings.p;
        return S_OK;
    }
    HRESULT __stdcall get_Source(LPWSTR* v) override { *v = coCopy(source); return S_OK; }
    // The URI is copied because the caller's buffer need not outlive the call. The load is
    // deferred through later, so Navigate returns before NavigationStarting and the rest fire, as
    // they do with the runtime.
    HRESULT __stdcall Navigate(LPCWSTR uri) override {
        std::wstring u = uri;
        later([this, u] { load(u); });
        return S_OK;
    }
    UNUSED_SLOT(Unused_NavigateToString)
    HRESULT __stdcall add_NavigationStarting(wv2::NavigationStartingHandler* h, EventRegistrationToken* t) override {
        // The Ref adds its own reference, since the caller keeps its own.
        onStarting = Ref<wv2::NavigationStartingHandler>(h);
        t->value = 1;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_NavigationStarting) UNUSED_SLOT(Unused_add_ContentLoading)
    UNUSED_SLOT(Unused_remove_ContentLoading) UNUSED_SLOT(Unused_add_SourceChanged) UNUSED_SLOT(Unused_remove_SourceChanged)
    UNUSED_SLOT(Unused_add_HistoryChanged) UNUSED_SLOT(Unused_remove_HistoryChanged)
    HRESULT __stdcall add_NavigationCompleted(wv2::NavigationCompletedHandler* h, EventRegistrationToken* t) override {
        onCompleted = Ref<wv2::NavigationCompletedHandler>(h);
        t->value = 2;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_NavigationCompleted) UNUSED_SLOT(Unused_add_FrameNavigationStarting)
    UNUSED_SLOT(Unused_remove_FrameNavigationStarting) UNUSED_SLOT(Unused_add_FrameNavigationCompleted)
    UNUSED_SLOT(Unused_remove_FrameNavigationCompleted) UNUSED_SLOT(Unused_add_ScriptDialogOpening)
    UNUSED_SLOT(Unused_remove_ScriptDialogOpening) UNUSED_SLOT(Unused_add_PermissionRequested)
    UNUSED_SLOT(Unused_remove_PermissionRequested)
    HRESULT __stdcall add_ProcessFailed(wv2::ProcessFailedHandler* h, EventRegistrationToken* t) override {
        onFailed = Ref<wv2::ProcessFailedHandler>(h);
        t->value = 3;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_ProcessFailed)
    HRESULT __stdcall AddScriptToExecuteOnDocumentCreated(LPCWSTR js, wv2::ScriptAddedHandler* h) override {
        // Scripts are joined with nothing between them.
        script += js;  // every document gets all of them, in the order they were added
        Ref<wv2::ScriptAddedHandler> handler(h);
        // The completion runs from the message loop, after this call returns, with a fixed script
        // id.
        later([handler] { handler->Invoke(S_OK, L"1"); });
        return S_OK;
    }
    UNUSED_SLOT(Unused_RemoveScriptToExecuteOnDocumentCreated) UNUSED_SLOT(Unused_ExecuteScript)
    UNUSED_SLOT(Unused_CapturePreview) UNUSED_SLOT(Unused_Reload)
    HRESULT __stdcall PostWebMessageAsJson(LPCWSTR text) override {
        // With exceptions off, invalid JSON parses to a discarded value. It is then logged as its
        // raw text, with valid false.
        json j = json::parse(narrow(text), nullptr, false);
        log({{"ev", "to-page"}, {"valid", !j.is_discarded()}, {"message", j.is_discarded() ? json(narrow(text)) : j}});
        return S_OK;
    }
    UNUSED_SLOT(Unused_PostWebMessageAsString)
    HRESULT __stdcall add_WebMessageReceived(wv2::WebMessageReceivedHandler* h, EventRegistrationToken* t) override {
        onMessage = Ref<wv2::WebMessageReceivedHandler>(h);
        t->value = 4;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_WebMessageReceived) UNUSED_SLOT(Unused_CallDevToolsProtocolMethod)
    UNUSED_SLOT(Unused_get_BrowserProcessId) UNUSED_SLOT(Unused_get_CanGoBack) UNUSED_SLOT(Unused_get_CanGoForward)
    UNUSED_SLOT(Unused_GoBack) UNUSED_SLOT(Unused_GoForward) UNUSED_SLOT(Unused_GetDevToolsProtocolEventReceiver)
    UNUSED_SLOT(Unused_Stop)
    HRESULT __stdcall add_NewWindowRequested(wv2::NewWindowRequestedHandler* h, EventRegistrationToken* t) override {
        onNewWindow = Ref<wv2::NewWindowRequestedHandler>(h);
        t->value = 5;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_NewWindowRequested) UNUSED_SLOT(Unused_add_DocumentTitleChanged)
    UNUSED_SLOT(Unused_remove_DocumentTitleChanged) UNUSED_SLOT(Unused_get_DocumentTitle)
    UNUSED_SLOT(Unused_AddHostObjectToScript) UNUSED_SLOT(Unused_RemoveHostObjectFromScript)
    UNUSED_SLOT(Unused_OpenDevToolsWindow) UNUSED_SLOT(Unused_add_ContainsFullScreenElementChanged)
    UNUSED_SLOT(Unused_remove_ContainsFullScreenElementChanged) UNUSED_SLOT(Unused_get_ContainsFullScreenElement)
    HRESULT __stdcall add_WebResourceRequested(wv2::WebResourceRequestedHandler* h, EventRegistrationToken* t) override {
        onResource = Ref<wv2::WebResourceRequestedHandler>(h);
        t->value = 6;
        return S_OK;
    }
    UNUSED_SLOT(Unused_remove_WebResourceRequested)
    HRESULT __stdcall AddWebResourceRequestedFilter(LPCWSTR uri, wv2::WebResourceContext context) override {
        // Each filter is kept for matchesFilter and logged along with its context number.
        filters.push_back(uri);
        log({{"ev", "filter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
        return S_OK;
    }
    UNUSED_SLOT(Unused_RemoveWebResourceRequestedFilter) UNUSED_SLOT(Unused_add_WindowCloseRequested)
    UNUSED_SLOT(Unused_remove_WindowCloseRequested)

    // What the page's side does.
    bool navigationAllowed(const std::wstring& uri);
    json fetch(const std::wstring& method, const std::wstring& uri);
    void load(const std::wstring& uri);
    void post(const std::wstring& from, const std::wstring& text);
    void newWindow(const std::wstring& uri);
    void processFailed(int kind);

private:
    Environment* env_;
};

// A filter that ends in "*" matches every URI that starts with the text before the star. Any other
// filter, including one with a "*" elsewhere, must equal the URI exactly.
bool matchesFilter(const std::vector<std::wstring>& filters, const std::wstring& uri) {
    for (const auto& f : filters) {
        if (f.ends_with(L"*") ? uri.starts_with(f.substr(0, f.size() - 1)) : uri == f) return true;
    }
    return false;
}

// Builds the log object for one request. status is "network" when no filter matches or no handler
// is registered, and "none" when the handler set no response. Otherwise it holds the response's
// code, reason, parsed headers, full length and a body cut to 4096 bytes.
json WebView::fetch(const std::wstring& method, const std::wstring& uri) {
    json out{{"ev", "response"}, {"method", narrow(method)}, {"uri", narrow(uri)}};
    if (!matchesFilter(filters, uri) || !onResource) {
        out["status"] = "network";  // would have left for the network
        return out;
    }
    Ref<ResourceArgs> args(new ResourceArgs(), false);
    args->request = Ref<Request>(new Request(), false);
    args->request->uri = uri;
    args->request->method = method;
    // Runs synchronously; the handler may call put_Response on args before returning.
    onResource->Invoke(this, args.p);
    if (!args->response) {
        out["status"] = "none";
        return out;
    }
    // The reference stays valid while args holds the response.
    const Response& r = *args->response.p;
    out["status"] = r.status;
    out["reason"] = r.reason;
    json headers = json::object();
    std::size_t at = 0;
    // Headers are split on '\n', a trailing '\r' is stripped, and each line is split at its first
    // ": ". A repeated name keeps its last value. A line without ": " goes under "!malformed", and
    // a later one replaces it. For example, "Content-Type: text/html\r\nX" gives
    // {"Content-Type":"text/html","!malformed":"X"}.
    while (at < r.headers.size()) {
        std::size_t end = r.headers.find('\n', at);
        if (end == std::string::npos) end = r.headers.size();
        std::string line = r.headers.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto colon = line.find(": "); colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
        else if (!line.empty()) headers["!malformed"] = line;
        at = end + 1;
    }
    out["headers"] = headers;
    out["length"] = r.body.size();
    // length still reports the full size when the body is cut.
    out["body"] = r.body.size() <= 4096 ? r.body : r.body.substr(0, 4096);
    return out;
}

// With no handler registered, every navigation is allowed and nothing is logged. Otherwise the
// handler runs synchronously, and its cancel flag decides the result.
bool WebView::navigationAllowed(const std::wstring& uri) {
    if (!onStarting) return true;
    Ref<StartingArgs> args(new StartingArgs(), false);
    args->uri = uri;
    onStarting->Invoke(this, args.p);
    log({{"ev", "navigation"}, {"uri", narrow(uri)}, {"cancelled", args->cancel != FALSE}});
    return !args->cancel;
}

// Plays one page load in a fixed order: NavigationStarting, the page fetch, the asset fetches, the
// script report, the settings report, NavigationCompleted, then "loaded". A test can wait for
// "loaded" to know the sequence is over. source changes only when the navigation is allowed.
void WebView::load(const std::wstring& uri) {
    if (!navigationAllowed(uri)) return;
    source = uri;
    json page = fetch(L"GET", uri);
    log(page);
    // The assets the document names, as a browser would fetch them.
    if (page.contains("body")) {
        const std::string html = page["body"];
        // Only root-relative src or href values in double quotes are matched.
        static const std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
            const std::wstring origin = uri.substr(0, uri.find(L'/', uri.find(L"//") + 2));
            log(fetch(L"GET", origin + widen((*it)[1].str())));
        }
    }
    // The bound methods the script offers: its list of names.
    json methods = json::array();
    {
        const std::string text = narrow(script);
        // Takes the first array literal that follows "for (const name of " in the scripts and
        // parses it as JSON to list the method names.
        static const std::regex list(R"re(for \(const name of (\[[^\]]*\]))re");
        if (std::smatch m; std::regex_search(text, m, list)) methods = json::parse(m[1].str(), nullptr, false);
    }
    log({{"ev", "script"},
         {"methods", methods},
         {"length", script.size()},
         {"defines", narrow(script).find("Object.defineProperty(window, 'zelnor'") != std::string::npos},
         {"channel", narrow(script).find("chrome.webview") != std::string::npos}});
    // Logged on every load, so it shows the settings as they stand at that moment.
    log({{"ev", "settings"}, {"values", settings->values}, {"asked", settings->asked}});
    if (onCompleted) {
        Ref<CompletedArgs> args(new CompletedArgs(), false);
        // The arguments always report success.
        onCompleted->Invoke(this, args.p);
    }
    log({{"ev", "loaded"}, {"uri", narrow(uri)}});
}

// from becomes the message's source. Nothing happens when no message handler is registered.
void WebView::post(const std::wstring& from, const std::wstring& text) {
    if (!onMessage) return;
    Ref<MessageArgs> args(new MessageArgs(), false);
    args->source = from;
    args->text = text;
    onMessage->Invoke(this, args.p);
}

// Nothing is logged when no handler is registered; otherwise the handler's handled flag is logged
// after it runs.
void WebView::newWindow(const std::wstring& uri) {
    if (!onNewWindow) return;
    Ref<NewWindowArgs> args(new NewWindowArgs(), false);
    args->uri = uri;
    onNewWindow->Invoke(this, args.p);
    log({{"ev", "new-window"}, {"uri", narrow(uri)}, {"handled", args->handled != FALSE}});
}

// Nothing happens when no handler is registered.
void WebView::processFailed(int kind) {
    if (!onFailed) return;
    Ref<FailedArgs> args(new FailedArgs(), false);
    args->kind = kind;
    onFailed->Invoke(this, args.p);
}

// ---- controller ----------------------------------------------------------------------------------------

class Controller final : public Object<wv2::Controller2> {
public:
    // Creates a 10x10 child of the view class registered in setUp, which the shell later sizes
    // through put_Bounds. The WebView is adopted with its first reference.
    Controller(HWND parent, Environment* env) : parent_(parent), view(new WebView(env), false) {
        child_ = CreateWindowExW(0, L"ZelnorStandInView", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    }
    HWND parent_, child_;
    Ref<WebView> view;
    BOOL visible = FALSE;
    RECT bounds{};
    // Opaque white until the shell sets a colour; viewProc paints the child with it.
    wv2::Color background{255, 255, 255, 255};
    // Counts Close calls, so a test can see a repeated close.
    int closed = 0;

    HRESULT __stdcall get_IsVisible(BOOL* v) override { *v = visible; return S_OK; }
    HRESULT __stdcall put_IsVisible(BOOL v) override { visible = v; return S_OK; }
    HRESULT __stdcall get_Bounds(RECT* r) override { *r = bounds; return S_OK; }
    // The child window takes the rectangle's size: {0, 0, 800, 600} moves it to the origin at
    // 800x600.
    HRESULT __stdcall put_Bounds(RECT r) override {
        bounds = r;
        if (child_) MoveWindow(child_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
        return S_OK;
    }
    UNUSED_SLOT(Unused_get_ZoomFactor)
    HRESULT __stdcall put_ZoomFactor(double) override { return S_OK; }
    UNUSED_SLOT(Unused_add_ZoomFactorChanged) UNUSED_SLOT(Unused_remove_ZoomFactorChanged)
    HRESULT __stdcall SetBoundsAndZoomFactor(RECT r, double) override { return put_Bounds(r); }
    // Focuses the child whatever the reason given.
    HRESULT __stdcall MoveFocus(wv2::MoveFocusReason) override {
        if (child_) SetFocus(child_);
        return S_OK;
    }
    UNUSED_SLOT(Unused_add_MoveFocusRequested) UNUSED_SLOT(Unused_remove_MoveFocusRequested)
    UNUSED_SLOT(Unused_add_GotFocus) UNUSED_SLOT(Unused_remove_GotFocus) UNUSED_SLOT(Unused_add_LostFocus)
    UNUSED_SLOT(Unused_remove_LostFocus) UNUSED_SLOT(Unused_add_AcceleratorKeyPressed)
    UNUSED_SLOT(Unused_remove_AcceleratorKeyPressed) UNUSED_SLOT(Unused_get_ParentWindow)
    UNUSED_SLOT(Unused_put_ParentWindow)
    HRESULT __stdcall NotifyParentWindowPositionChanged() override { return S_OK; }
    // A second Close still counts and logs, but finds no child window to destroy.
    HRESULT __stdcall Close() override {
        ++closed;
        log({{"ev", "controller-closed"}, {"times", closed}});
        if (child_ && IsWindow(child_)) DestroyWindow(child_);
        child_ = nullptr;
        return S_OK;
    }
    HRESULT __stdcall get_CoreWebView2(wv2::WebView** v) override {
        // Adds a reference for the caller.
        view->AddRef();
        *v = view.p;
        return S_OK;
    }
    HRESULT __stdcall get_DefaultBackgroundColor(wv2::Color* v) override { *v = background; return S_OK; }
    // Stores the colour for viewProc and logs each of its channels.
    HRESULT __stdcall put_DefaultBackgroundColor(wv2::Color c) override {
        background = c;
        log({{"ev", "background"}, {"a", c.A}, {"r", c.R}, {"g", c.G}, {"b", c.B}});
        return S_OK;
    }

protected:
    // Accepts both controller IIDs; any other IID beyond IUnknown is refused.
    bool answers(REFIID riid) override {
        return IsEqualIID(riid, wv2::kIID_Controller) || IsEqualIID(riid, wv2::kIID_Controller2);
    }
};

// Set when a controller is created and not cleared by Close. The extra reference taken at creation
// keeps the pointer valid. runCommand, windowState and viewProc read it.
Controller* current = nullptr;  // the one controller, for commands

// ---- environment ------------------------------------------------------------------------------------------

class Environment final : public Object<wv2::Environment> {
public:
    // Creation is deferred to the message loop, like the runtime's completions. current is set
    // before the handler runs.
    HRESULT __stdcall CreateCoreWebView2Controller(HWND parent, wv2::ControllerCompletedHandler* h) override {
        Ref<wv2::ControllerCompletedHandler> handler(h);
        later([this, parent, handler] {
            Ref<Controller> c(new Controller(parent, this), false);
            current = c.p;
            // Counts creations across every environment in this process.
            static int created = 0;
            log({{"ev", "controller-created"}, {"times", ++created}});
            // This reference keeps the controller alive after c's own is released at the end of
            // the lambda, so current stays valid.
            c->AddRef();  // kept for commands
            handler->Invoke(S_OK, c.p);
        });
        return S_OK;
    }
    // The caller receives the single reference that new creates. A null reason or header string
    // becomes "".
    HRESULT __stdcall CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                wv2::WebResourceResponse** out) override {
        auto* r = new Response();
        r->status = status;
        r->reason = reason ? narrow(reason) : "";
        r->headers = headers ? narrow(headers) : "";
        if (content) {
            char buf[4096];
            ULONG got = 0;
            while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
        }
        *out = r;
        return S_OK;
    }
    HRESULT __stdcall get_BrowserVersionString(LPWSTR* v) override { *v = coCopy(L"120.0.0.0"); return S_OK; }
    UNUSED_SLOT(Unused_add_NewBrowserVersionAvailable) UNUSED_SLOT(Unused_remove_NewBrowserVersionAvailable)

protected:
    bool answers(REFIID riid) override { return IsEqualIID(riid, wv2::kIID_Environment); }
};

// ---- commands -----------------------------------------------------------------------------------------------

// This process's main window, with or without a web view in it.
HWND mainWindow() {
    // EnumWindows walks the top-level windows; the callback returns FALSE to stop at the first
    // window of this process with the main window's class. The result is passed back through
    // LPARAM.
    struct Find {
        HWND found = nullptr;
    } find;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            wchar_t cls[64]{};
            GetClassNameW(h, cls, 64);
            if (pid != GetCurrentProcessId() || std::wstring_view(cls) != L"ZelnorMainWindow") return TRUE;
            reinterpret_cast<Find*>(p)->found = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

// The window reported is the controller's parent when a controller exists; otherwise it is
// whatever mainWindow finds.
json windowState() {
    HWND top = current ? current->parent_ : mainWindow();
    if (!top) return {{"ev", "window"}, {"exists", false}};
    RECT r{};
    GetWindowRect(top, &r);
    RECT client{};
    GetClientRect(top, &client);
    MINMAXINFO mmi{};
    // The struct starts zeroed, so minTrack shows only what the window's own procedure writes into
    // it.
    SendMessageW(top, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    wchar_t title[512]{};
    GetWindowTextW(top, title, 512);
    const LONG style = GetWindowLongW(top, GWL_STYLE);
    const LONG ex = GetWindowLongW(top, GWL_EXSTYLE);
    HBRUSH brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(top, GCLP_HBRBACKGROUND));
    // Stays zeroed when the class has no background brush, so the brush is then reported as 0, 0,
    // 0.
    LOGBRUSH lb{};
    if (brush) GetObjectW(brush, sizeof lb, &lb);
    // GetDpiForWindow is looked up at run time; if user32 lacks it, 96 is reported.
    int dpi = 96;
    if (auto f = reinterpret_cast<UINT(WINAPI*)(HWND)>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow"))))
        dpi = static_cast<int>(f(top));
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // maxTrack comes from system metrics, not from the window. caption needs both bits of
    // WS_CAPTION. client is a width and height, because a client rectangle starts at 0, 0.
    // viewBounds is an empty array when there is no controller.
    return {{"ev", "window"},
            {"exists", true},
            {"visible", IsWindowVisible(top) != FALSE},
            {"iconic", IsIconic(top) != FALSE},
            {"zoomed", IsZoomed(top) != FALSE},
            {"topmost", (ex & WS_EX_TOPMOST) != 0},
            {"foreground", GetForegroundWindow() == top},
            {"title", narrow(title)},
            {"rect", {r.left, r.top, r.right, r.bottom}},
            {"work", {work.left, work.top, work.right, work.bottom}},
            {"dpi", dpi},
            {"minTrack", {mmi.ptMinTrackSize.x, mmi.ptMinTrackSize.y}},
            {"maxTrack", {GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)}},
            {"sizable", (style & WS_THICKFRAME) != 0},
            {"maximizeBox", (style & WS_MAXIMIZEBOX) != 0},
            {"caption", (style & WS_CAPTION) == WS_CAPTION},
            {"icon", GetClassLongPtrW(top, GCLP_HICON) != 0},
            {"brush", {GetRValue(lb.lbColor), GetGValue(lb.lbColor), GetBValue(lb.lbColor)}},
            {"viewBounds", current ? json{current->bounds.left, current->bounds.top, current->bounds.right, current->bounds.bottom} : json::array()},
            {"client", {client.right, client.bottom}},
            {"viewVisible", current && current->visible != FALSE}};
}

// The verb is the text before the first space and rest is everything after it. The window, tray,
// menu-command and taskbar-created verbs work without a web view; the other verbs log an error
// until a controller exists. "done" is logged after every command, errors included, so a test can
// wait for it.
void runCommand(const std::string& line) {
    const auto sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    WebView* view = current ? current->view.p : nullptr;
    if (verb == "window") {
        log(windowState());
    } else if (verb == "tray") {
        // The notification area telling the window of a click on its icon (id 1):
        // rest is the event, e.g. 1024 (NIN_SELECT) or 123 (WM_CONTEXTMENU).
        PostMessageW(mainWindow(), WM_APP + 2, 0, MAKELPARAM(std::stoi(rest), 1));
    } else if (verb == "menu-command") {
        // Sends a menu command: the id goes in the low word, and 0 in the high word marks it as
        // coming from a menu.
        PostMessageW(mainWindow(), WM_COMMAND, MAKEWPARAM(std::stoi(rest), 0), 0);
    } else if (verb == "taskbar-created") {
        // A registered message has the same value in every process, so the window receives the
        // same message the shell broadcasts when the taskbar is recreated.
        PostMessageW(mainWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    } else if (!view) {
        log({{"ev", "error"}, {"command", line}, {"why", "no web view yet"}});
    } else if (verb == "post") {
        view->post(view->source, widen(rest));
    } else if (verb == "post-from") {
        const auto sp2 = rest.find(' ');
        view->post(widen(rest.substr(0, sp2)), widen(rest.substr(sp2 + 1)));
    } else if (verb == "navigate") {
        // Runs only the NavigationStarting check and its log; nothing is loaded.
        view->navigationAllowed(widen(rest));
    } else if (verb == "new-window") {
        view->newWindow(widen(rest));
    } else if (verb == "request") {
        const auto sp2 = rest.find(' ');
        log(view->fetch(widen(rest.substr(0, sp2)), widen(rest.substr(sp2 + 1))));
    } else if (verb == "close-button") {
        // Posts the same system command as the window's close button.
        PostMessageW(current->parent_, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (verb == "process-failed") {
        view->processFailed(std::stoi(rest));
    } else {
        log({{"ev", "error"}, {"command", line}, {"why", "unknown command"}});
    }
    log({{"ev", "done"}, {"command", line}});
}

// The number of complete command lines already consumed. setUp seeds it, so that older lines are
// skipped.
std::size_t commandsRead = 0;

// Commands written before this runtime started were meant for another process (the one
// that restarted into this one, say).
std::size_t countCommands() {
    // Counts only lines that end in a newline. getline sets eof on a last line without one, and
    // the loop stops before counting it. "a\nb\nc" gives 2, and so does "a\nb\n".
    std::ifstream in(std::filesystem::path(folder() + L"\\commands.txt"), std::ios::binary);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line) && !in.eof();) ++n;
    return n;
}

// Rereads the whole file on every tick and skips the first commandsRead complete lines. A final
// line without a newline is left for a later tick, once it is complete.
void pollCommands() {
    std::ifstream in(std::filesystem::path(folder() + L"\\commands.txt"), std::ios::binary);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (in.eof()) break;  // a line still being written
        if (n++ < commandsRead) continue;
        ++commandsRead;
        runCommand(line);
    }
}

// Runs deferred tasks and the command timer, so all commands and completions run on the thread
// that owns queueWindow.
LRESULT CALLBACK queueProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRun) {
        for (;;) {
            std::function<void()> fn;
            {
                // The lock is released before each task runs, so a task may call later itself;
                // anything queued that way is drained in the same pass.
                std::lock_guard g(queueMu);
                if (queued.empty()) break;
                fn = std::move(queued.front());
                queued.pop_front();
            }
            fn();
        }
        return 0;
    }
    // The 50 ms timer set in setUp.
    if (msg == WM_TIMER) {
        pollCommands();
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// Fills the child with the current controller's background, or white before any controller exists.
// A brush is created and deleted on every paint.
LRESULT CALLBACK viewProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        const auto c = current ? current->background : wv2::Color{255, 255, 255, 255};
        HBRUSH b = CreateSolidBrush(RGB(c.R, c.G, c.B));
        FillRect(dc, &ps.rcPaint, b);
        DeleteObject(b);
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

// Runs once per process. HWND_MESSAGE makes queueWindow a message-only window: it is never shown,
// but it still receives posted messages and timer messages. The timer fires only while the calling
// thread runs a message loop.
void setUp() {
    WNDCLASSW q{};
    q.lpfnWndProc = queueProc;
    q.hInstance = GetModuleHandleW(nullptr);
    q.lpszClassName = L"ZelnorStandInQueue";
    RegisterClassW(&q);
    WNDCLASSW v{};
    v.lpfnWndProc = viewProc;
    v.hInstance = GetModuleHandleW(nullptr);
    v.lpszClassName = L"ZelnorStandInView";
    RegisterClassW(&v);
    queueWindow = CreateWindowExW(0, L"ZelnorStandInQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    // The existing command count is taken before the timer starts, so no old line ever runs.
    commandsRead = countCommands();
    SetTimer(queueWindow, 1, 50, nullptr);
}

}  // namespace

// The runtime's exported entry point. It logs the arguments and options the shell passes, then
// completes with a new Environment from the message loop.
extern "C" __declspec(dllexport) HRESULT __stdcall CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    wv2::EnvironmentCompletedHandler* handler) {
    // queueWindow is non-null after the first call, so later calls reuse the same window, timer
    // and command position.
    if (!queueWindow) setUp();
    // Read the options back the way the runtime does: through their interface.
    json opts = nullptr;
    wv2::EnvironmentOptions* o = nullptr;
    // opts stays null when no options are given or they refuse this IID. The QueryInterface
    // reference is released once the three strings have been read.
    if (options && SUCCEEDED(options->QueryInterface(wv2::kIID_EnvironmentOptions, reinterpret_cast<void**>(&o)))) {
        LPWSTR target = nullptr, args = nullptr, language = nullptr;
        o->get_TargetCompatibleBrowserVersion(&target);
        o->get_AdditionalBrowserArguments(&args);
        o->get_Language(&language);
        opts = {{"target", takeCo(target)}, {"arguments", takeCo(args)}, {"language", takeCo(language)}};
        o->Release();
    }
    // The completion handler is asked for its own interface, as the runtime does.
    wv2::EnvironmentCompletedHandler* h = nullptr;
    // On success QueryInterface has added a reference to h, which keep adopts below.
    const bool handlerAnswers =
        SUCCEEDED(handler->QueryInterface(wv2::kIID_EnvironmentCompletedHandler, reinterpret_cast<void**>(&h)));
    log({{"ev", "environment"},
         {"checkRunningInstance", checkRunningInstance},
         {"runtimeType", runtimeType},
         {"userDataFolder", userDataFolder ? narrow(userDataFolder) : ""},
         {"options", opts},
         {"handlerAnswers", handlerAnswers}});
    // The refusal is logged before returning, and no environment is created.
    if (!h) return E_NOINTERFACE;
    Ref<wv2::EnvironmentCompletedHandler> keep(h, false);
    later([keep] {
        Ref<Environment> env(new Environment(), false);
        // env's reference is released after Invoke, so the shell's handler must add its own to
        // keep the Environment alive.
        keep->Invoke(S_OK, env.p);
    });
    return S_OK;
}
