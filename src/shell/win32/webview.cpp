// The web view inside the window: environment and controller creation, the production
// settings, the page served from our own origin, and navigation kept on it.
#include <shlwapi.h>

#include "shell/page.h"
#include "shell/win32/win32_shell.h"
#include "zelnor/build_settings.h"

namespace zelnor::win32 {
namespace {

// environmentAttempts_ counts each createWebView call. Starting from zero, as openWindow sets it,
// three means one first try and at most two retries.
constexpr int kCreationAttempts = 3;

// Any URI not starting with kPageRoot, including other schemes, counts as leaving the page.
bool onPageOrigin(std::wstring_view uri) { return uri.starts_with(kPageRoot); }

// The path of a request to the page's origin, without query or fragment.
std::string requestPath(std::wstring_view uri) {
    // Cuts the origin by length alone, so callers must pass a URI already checked. serve calls
    // this only after its kPageRoot prefix test.
    std::wstring_view rest = uri.substr(kPageOrigin.size());
    // Cuts at the first '?' or '#': the origin followed by "/app.js?v=2#top" gives "/app.js".
    if (auto end = rest.find_first_of(L"?#"); end != std::wstring_view::npos) rest = rest.substr(0, end);
    return narrow(rest);
}

}  // namespace

// Keeps runtime and folder so that onEnvironment can retry with the same ones. The environment
// itself arrives later in onEnvironment; the returned Result is only startEnvironment's answer to
// the start.
Result<void> WinShell::createWebView(const Runtime& runtime, const std::filesystem::path& userDataFolder) {
    runtime_ = runtime;
    userDataFolder_ = userDataFolder;
    ++environmentAttempts_;
    // creatingView_ also guards late callbacks: once hideToTray clears it, onEnvironment and
    // onController drop what arrives.
    creatingView_ = true;
    auto handler = callback<wv2::EnvironmentCompletedHandler>([this](HRESULT hr, wv2::Environment* env) {
        onEnvironment(hr, env);
        return S_OK;
    });
    return startEnvironment(runtime, userDataFolder, handler.get());
}

void WinShell::onEnvironment(HRESULT hr, wv2::Environment* env) {
    if (!hwnd_ || !creatingView_) return;  // gone, or released to the tray meanwhile
    if (FAILED(hr) || !env) {
        // The runtime of a closing instance (an elevated restart, say) may still hold
        // the profile for a moment.
        if (environmentAttempts_ < kCreationAttempts) {
            // Waits a second, then starts over. If that start is accepted, its own completion
            // decides the outcome; otherwise the failure below is reported.
            Sleep(1000);
            if (auto r = createWebView(runtime_, userDataFolder_); r) return;
        }
        // A success code with a null environment is reported as E_POINTER, so the message always
        // carries a failing code.
        fail(Error("ساخت محیط WebView2 ممکن نشد (" + hresultText(FAILED(hr) ? hr : E_POINTER) + ")"));
        return;
    }
    // Keeps its own reference: serve needs the environment to build every response for as long as
    // the view lives.
    environment_ = ComPtr<wv2::Environment>::retain(env);
    auto handler = callback<wv2::ControllerCompletedHandler>([this](HRESULT hr, wv2::Controller* c) {
        onController(hr, c);
        return S_OK;
    });
    // Controller creation is asynchronous too; its result arrives in onController, which repeats
    // the hwnd_ and creatingView_ guard.
    if (HRESULT h = env->CreateCoreWebView2Controller(hwnd_, handler.get()); FAILED(h))
        fail(Error("ساخت نمای وب ممکن نشد (" + hresultText(h) + ")"));
}

void WinShell::onController(HRESULT hr, wv2::Controller* controller) {
    if (!hwnd_ || !creatingView_) {
        // A controller that finished after release is closed at once, so its browser processes do
        // not outlive the view.
        if (controller) controller->Close();
        return;
    }
    if (FAILED(hr) || !controller) {
        fail(Error("ساخت نمای وب ممکن نشد (" + hresultText(FAILED(hr) ? hr : E_POINTER) + ")"));
        return;
    }
    controller_ = ComPtr<wv2::Controller>::retain(controller);
    if (FAILED(controller->get_CoreWebView2(view_.put())) || !view_) {
        fail(Error("نمای وب در دسترس نیست"));
        return;
    }
    if (auto c2 = controller_.query<wv2::Controller2>(wv2::kIID_Controller2)) {
        const auto& bg = config_.background;
        // Alpha is fixed at 255: a background of {18, 52, 86} becomes A=255, R=18, G=52, B=86.
        c2->put_DefaultBackgroundColor(wv2::Color{255, bg[0], bg[1], bg[2]});
    }
    // Settings go in before Navigate, so the first document already runs under them.
    applySettings();

    // One token is reused for every registration; nothing is removed later, so the values written
    // to it are not kept.
    EventRegistrationToken token{};
    view_->add_NavigationStarting(
        callback<wv2::NavigationStartingHandler>([](wv2::WebView*, wv2::NavigationStartingEventArgs* args) {
            // The bridge is for our page only: the web view never leaves its origin.
            LPWSTR uri = nullptr;
            // A failed get_Uri counts as foreign, so the navigation is cancelled.
            const bool ours = SUCCEEDED(args->get_Uri(&uri)) && onPageOrigin(takeCoString(uri));
            if (!ours) args->put_Cancel(TRUE);
            return S_OK;
        }).get(),
        &token);
    view_->add_NewWindowRequested(
        callback<wv2::NewWindowRequestedHandler>([](wv2::WebView*, wv2::NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // handled without a window: none opens
            return S_OK;
        }).get(),
        &token);
    view_->add_NavigationCompleted(
        callback<wv2::NavigationCompletedHandler>([this](wv2::WebView*, wv2::NavigationCompletedEventArgs*) {
            // Only the first completion calls firstNavigationCompleted. openWindow resets the
            // count, so a view recreated from the tray shows the window again.
            if (++navigationsCompleted_ == 1) firstNavigationCompleted();
            return S_OK;
        }).get(),
        &token);
    view_->add_ProcessFailed(
        callback<wv2::ProcessFailedHandler>([this](wv2::WebView*, wv2::ProcessFailedEventArgs* args) {
            // If get_ProcessFailedKind fails, kind stays -1, matching neither case, and nothing is
            // reported.
            int kind = -1;
            args->get_ProcessFailedKind(&kind);
            // Without its browser process the web view is gone for good; a renderer
            // that dies before the page first loaded leaves nothing to show.
            if (kind == 0 || (kind == 1 && navigationsCompleted_ == 0))
                fail(Error("فرایند نمای وب به پایان رسید (نوع " + std::to_string(kind) + ")"));
            return S_OK;
        }).get(),
        &token);
    view_->add_WebResourceRequested(
        callback<wv2::WebResourceRequestedHandler>([this](wv2::WebView*, wv2::WebResourceRequestedEventArgs* args) {
            serve(args);
            return S_OK;
        }).get(),
        &token);
    // Sends every request under kPageOrigin to serve, which answers it from the page files instead
    // of the network.
    view_->AddWebResourceRequestedFilter((std::wstring(kPageOrigin) + L"/*").c_str(), wv2::kResourceAll);
    view_->add_WebMessageReceived(
        callback<wv2::WebMessageReceivedHandler>([this](wv2::WebView*, wv2::WebMessageReceivedEventArgs* args) {
            onWebMessage(args);
            return S_OK;
        }).get(),
        &token);

    // Failures of the bridge script arrive asynchronously and end startup through fail; success is
    // not acted on.
    const std::wstring script = bridgeScriptText();
    view_->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), callback<wv2::ScriptAddedHandler>([this](HRESULT h, LPCWSTR) {
                            if (FAILED(h)) fail(Error("افزودن پل صفحه ممکن نشد (" + hresultText(h) + ")"));
                            return S_OK;
                        }).get());

    // Bounds are set before the view is made visible and before it navigates.
    resizeWebView();
    controller_->put_IsVisible(TRUE);
    view_->Navigate(std::wstring(kPageRoot).c_str());
}

void WinShell::applySettings() {
    ComPtr<wv2::Settings> settings;
    // Without settings the runtime's defaults stay, and creation goes on.
    if (FAILED(view_->get_Settings(settings.put())) || !settings) return;
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);  // the page's alert boxes
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);  // Ctrl + wheel and Ctrl + plus/minus
    // Every runtime from the oldest we accept has these three.
    if (auto s3 = settings.query<wv2::Settings3>(wv2::kIID_Settings3)) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    // Pinch zoom stays on even though Ctrl + wheel zoom was turned off above.
    if (auto s5 = settings.query<wv2::Settings5>(wv2::kIID_Settings5)) s5->put_IsPinchZoomEnabled(TRUE);
    if (auto s6 = settings.query<wv2::Settings6>(wv2::kIID_Settings6)) s6->put_IsSwipeNavigationEnabled(FALSE);
    // Newer runtimes only; older ones got the browser argument instead.
    if (auto s8 = settings.query<wv2::Settings8>(wv2::kIID_Settings8)) s8->put_IsReputationCheckingRequired(FALSE);
}

void WinShell::serve(wv2::WebResourceRequestedEventArgs* args) {
    ComPtr<wv2::WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR rawUri = nullptr;
    LPWSTR rawMethod = nullptr;
    const std::wstring uri = SUCCEEDED(request->get_Uri(&rawUri)) ? takeCoString(rawUri) : L"";
    const std::wstring method = SUCCEEDED(request->get_Method(&rawMethod)) ? takeCoString(rawMethod) : L"";
    if (!uri.starts_with(kPageRoot)) return;  // not ours: the filter should not have let it through

    // Built once, on the first request, and reused afterwards.
    static const std::string policy = shell::contentSecurityPolicy(settings::ServiceOrigin);
    // Each header line ends in CRLF, except the last one each branch appends below.
    std::string headers = "Content-Security-Policy: " + policy +
                          "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    int status = 200;
    const char* reason = "OK";
    std::span<const unsigned char> body;
    static constexpr std::string_view kNotFound = "not found";
    const shell::PageFile* file = nullptr;
    // Any method other than GET or HEAD gets 405 with an Allow header and an empty body.
    if (method != L"GET" && method != L"HEAD") {
        status = 405;
        reason = "Method Not Allowed";
        headers += "Content-Type: text/plain; charset=utf-8\r\nAllow: GET, HEAD";
    } else if ((file = shell::findPageFile(requestPath(uri)))) {
        headers += "Content-Type: " + std::string(file->contentType);
        // HEAD gets the file's Content-Type but an empty body.
        if (method == L"GET") body = file->data;
    } else {
        status = 404;
        reason = "Not Found";
        headers += "Content-Type: text/plain; charset=utf-8";
        body = {reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size()};
    }

    ComPtr<IStream> stream;
    *stream.put() = SHCreateMemStream(body.data(), static_cast<UINT>(body.size()));
    ComPtr<wv2::WebResourceResponse> response;
    const HRESULT hr = environment_->CreateWebResourceResponse(stream.get(), status, widen(reason).c_str(),
                                                               widen(headers).c_str(), response.put());
    // If the response cannot be made, no response is set for this request.
    if (SUCCEEDED(hr) && response) args->put_Response(response.get());
}

// Close comes first. The references are then dropped as view, controller, environment, and a
// second call finds them all empty.
void WinShell::closeWebView() {
    if (controller_) controller_->Close();
    view_.reset();
    controller_.reset();
    environment_.reset();
}

}  // namespace zelnor::win32
