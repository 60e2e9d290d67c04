// The slots of our web view declarations, checked against the published vtable order:
// a method in the wrong place would call something else in the real runtime, which the
// stand-in (built from the same declarations) cannot notice.
#include <cstdio>
#include <cstring>

#include "shell/win32/webview2_api.h"

namespace wv2 = zelnor::wv2;

namespace {

// The vtable index of a virtual member function (Itanium C++ ABI, which mingw's g++
// uses: the pointer holds 1 + the byte offset into the vtable).
template <class M>
long slot(M m) {
    // Under this ABI, a pointer to a member function is two words: the function word and the
    // this-adjustment.
    static_assert(sizeof(M) == 2 * sizeof(void*));
    std::ptrdiff_t raw[2];
    // Copying the bytes out reads the pointer's representation without a cast between unrelated
    // types.
    std::memcpy(raw, &m, sizeof raw);
    // For a virtual function, the first word is 1 plus the byte offset. Example with 8-byte
    // pointers: slot 3 is offset 24, stored as 25, and (25 - 1) / 8 gives 3.
    return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// Counts mismatches, so every misplaced slot is printed before the exit status reports them.
int failures = 0;
template <class M>
void expect(const char* name, M m, long want) {
    const long got = slot(m);
    if (got != want) {
        std::printf("FAIL %s: slot %ld, published %ld\n", name, got, want);
        ++failures;
    }
}

}  // namespace

// Turns the interface and method into the message text, for example "Controller::Close".
#define SLOT(I, M, N) expect(#I "::" #M, &wv2::I::M, N)

int main() {
    // Slots 0 to 2 of every COM interface are QueryInterface, AddRef and Release, so an
    // interface's first own method sits at 3.
    SLOT(EnvironmentCompletedHandler, Invoke, 3);
    SLOT(ControllerCompletedHandler, Invoke, 3);
    SLOT(WebMessageReceivedHandler, Invoke, 3);
    SLOT(Environment, CreateCoreWebView2Controller, 3);
    SLOT(Environment, CreateWebResourceResponse, 4);
    SLOT(Environment, get_BrowserVersionString, 5);
    SLOT(EnvironmentOptions, get_AdditionalBrowserArguments, 3);
    SLOT(EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7);
    SLOT(EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);
    SLOT(Controller, put_IsVisible, 4);
    SLOT(Controller, put_Bounds, 6);
    SLOT(Controller, SetBoundsAndZoomFactor, 11);
    SLOT(Controller, MoveFocus, 12);
    SLOT(Controller, NotifyParentWindowPositionChanged, 23);
    SLOT(Controller, Close, 24);
    SLOT(Controller, get_CoreWebView2, 25);
    SLOT(Controller2, put_DefaultBackgroundColor, 27);
    SLOT(WebView, get_Settings, 3);
    SLOT(WebView, Navigate, 5);
    SLOT(WebView, add_NavigationStarting, 7);
    SLOT(WebView, add_NavigationCompleted, 15);
    SLOT(WebView, add_ProcessFailed, 25);
    SLOT(WebView, AddScriptToExecuteOnDocumentCreated, 27);
    SLOT(WebView, PostWebMessageAsJson, 32);
    SLOT(WebView, add_WebMessageReceived, 34);
    SLOT(WebView, add_NewWindowRequested, 44);
    SLOT(WebView, add_WebResourceRequested, 55);
    SLOT(WebView, AddWebResourceRequestedFilter, 57);
    SLOT(WebView, Unused_remove_WindowCloseRequested, 60);
    SLOT(Settings, put_IsScriptEnabled, 4);
    SLOT(Settings, put_IsStatusBarEnabled, 10);
    SLOT(Settings, put_AreDevToolsEnabled, 12);
    SLOT(Settings, put_AreDefaultContextMenusEnabled, 14);
    SLOT(Settings, put_IsZoomControlEnabled, 18);
    SLOT(Settings3, put_AreBrowserAcceleratorKeysEnabled, 24);
    SLOT(Settings5, put_IsPinchZoomEnabled, 30);
    SLOT(Settings6, put_IsSwipeNavigationEnabled, 32);
    SLOT(Settings8, put_IsReputationCheckingRequired, 36);
    SLOT(WebMessageReceivedEventArgs, get_Source, 3);
    SLOT(WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5);
    SLOT(NavigationStartingEventArgs, get_Uri, 3);
    SLOT(NavigationStartingEventArgs, put_Cancel, 8);
    SLOT(NewWindowRequestedEventArgs, put_Handled, 6);
    SLOT(WebResourceRequestedEventArgs, get_Request, 3);
    SLOT(WebResourceRequestedEventArgs, put_Response, 5);
    SLOT(WebResourceRequest, get_Uri, 3);
    SLOT(WebResourceRequest, get_Method, 5);
    SLOT(ProcessFailedEventArgs, get_ProcessFailedKind, 3);
    std::printf(failures ? "%d slot(s) out of place\n" : "all slots in place\n", failures);
    // A nonzero status makes the test runner count this check as failed.
    return failures ? 1 : 0;
}
