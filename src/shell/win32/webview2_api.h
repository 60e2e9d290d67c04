/*
 * Gives the shell typed access to the web view runtime without its SDK headers. It declares the
 * handler interfaces the shell implements and the runtime calls back, the runtime's own objects,
 * their IIDs for QueryInterface, and the type of the runtime's environment creation export.
 * Objects come in a chain: an Environment is delivered to EnvironmentCompletedHandler, a
 * Controller to ControllerCompletedHandler, and the WebView and its Settings are then fetched by
 * getters. Newer interfaces (Controller2, Settings3 to Settings8) derive from the one before, so
 * their slots follow on, and they are reached only by querying their IID. The numbered comments
 * give each slot's vtable index; 0 to 2 are IUnknown's.
 */
#pragma once
// Our own declarations of the web view runtime's COM interfaces, written from the
// published interface definitions (vtable order and IIDs). Only the slots the shell
// calls carry their real signatures; the others keep their place as Unused_ slots,
// which must never be called. Every interface is a struct of pure virtual __stdcall
// methods with single inheritance and no destructor, so that g++ lays the vtable out as
// the runtime expects.
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>
#include <eventtoken.h>

namespace zelnor::wv2 {

// A slot that keeps its place in the vtable and is never called by us.
#define ZELNOR_WV2_UNUSED(name) virtual HRESULT __stdcall name() = 0

// Forward declarations, so handler signatures above can name runtime objects that are declared
// further down.
struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebResourceResponse;
struct WebResourceRequest;
struct Deferral;

// The single context value the shell passes to AddWebResourceRequestedFilter, so that the filter
// matches requests of every resource kind.
enum WebResourceContext : int { kResourceAll = 0 };
// The only reason value declared here; it is what a MoveFocus call through this header can pass.
enum MoveFocusReason : int { kFocusProgrammatic = 0 };

struct Color {  // field order A, R, G, B
    // Passed by value to put_DefaultBackgroundColor, so it must keep exactly these four BYTEs in
    // this order. onController fills A with 255 and R, G, B from config_.background.
    BYTE A, R, G, B;
};

// ---- handlers the shell implements -------------------------------------------------------------

struct EnvironmentCompletedHandler : IUnknown {
    // On failure the environment pointer can be null even if errorCode succeeded; onEnvironment
    // treats that case as E_POINTER.
    virtual HRESULT __stdcall Invoke(HRESULT errorCode, Environment* result) = 0;
};
struct ControllerCompletedHandler : IUnknown {
    // Same contract as the environment handler: onController checks both errorCode and a null
    // controller.
    virtual HRESULT __stdcall Invoke(HRESULT errorCode, Controller* result) = 0;
};
struct ScriptAddedHandler : IUnknown {
    // The id names the script the runtime added; onController looks only at errorCode and ignores
    // it.
    virtual HRESULT __stdcall Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// Declares only slots 3 to 5. A vtable may stop early, since the runtime's object still has its
// later slots and the shell never calls past the last one declared.
struct WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT __stdcall get_Source(LPWSTR* value) = 0;                 // 3
    virtual HRESULT __stdcall get_WebMessageAsJson(LPWSTR* value) = 0;       // 4
    // Each LPWSTR out-parameter follows the COM rule that the caller frees the string with
    // CoTaskMemFree; webview.cpp hands such strings to takeCoString.
    virtual HRESULT __stdcall TryGetWebMessageAsString(LPWSTR* value) = 0;   // 5
};
struct WebMessageReceivedHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, WebMessageReceivedEventArgs* args) = 0;
};

struct NavigationCompletedEventArgs : IUnknown {
    virtual HRESULT __stdcall get_IsSuccess(BOOL* isSuccess) = 0;  // 3
    // Trailing placeholders move no offsets; they only record which slots follow get_IsSuccess.
    ZELNOR_WV2_UNUSED(Unused_get_WebErrorStatus);                  // 4
    ZELNOR_WV2_UNUSED(Unused_get_NavigationId);                    // 5
};
struct NavigationCompletedHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, NavigationCompletedEventArgs* args) = 0;
};

struct NavigationStartingEventArgs : IUnknown {
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;  // 3
    ZELNOR_WV2_UNUSED(Unused_get_IsUserInitiated);       // 4
    ZELNOR_WV2_UNUSED(Unused_get_IsRedirected);          // 5
    ZELNOR_WV2_UNUSED(Unused_get_RequestHeaders);        // 6
    ZELNOR_WV2_UNUSED(Unused_get_Cancel);                // 7
    // Needs the four placeholders 4 to 7 before it. Drop one and put_Cancel(TRUE) in the
    // NavigationStarting handler would call a different method of the runtime's object, and
    // foreign navigations would no longer be cancelled.
    virtual HRESULT __stdcall put_Cancel(BOOL cancel) = 0;  // 8
    ZELNOR_WV2_UNUSED(Unused_get_NavigationId);          // 9
};
struct NavigationStartingHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, NavigationStartingEventArgs* args) = 0;
};

struct NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;        // 3
    ZELNOR_WV2_UNUSED(Unused_put_NewWindow);                   // 4
    ZELNOR_WV2_UNUSED(Unused_get_NewWindow);                   // 5
    // Two placeholders for the new window's setter and getter keep put_Handled at slot 6, where
    // the NewWindowRequested handler calls it to stop any window from opening.
    virtual HRESULT __stdcall put_Handled(BOOL handled) = 0;   // 6
    ZELNOR_WV2_UNUSED(Unused_get_Handled);                     // 7
    ZELNOR_WV2_UNUSED(Unused_get_IsUserInitiated);             // 8
    ZELNOR_WV2_UNUSED(Unused_GetDeferral);                     // 9
    ZELNOR_WV2_UNUSED(Unused_get_WindowFeatures);              // 10
};
struct NewWindowRequestedHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, NewWindowRequestedEventArgs* args) = 0;
};

struct WebResourceRequestedEventArgs : IUnknown {
    // Writes an interface pointer that serve receives through ComPtr::put; the slot must stay
    // first for that call to land.
    virtual HRESULT __stdcall get_Request(WebResourceRequest** request) = 0;     // 3
    ZELNOR_WV2_UNUSED(Unused_get_Response);                                      // 4
    // put_Response hands over the response serve built. The Unused_get_Response placeholder before
    // it keeps it at slot 5.
    virtual HRESULT __stdcall put_Response(WebResourceResponse* response) = 0;   // 5
    ZELNOR_WV2_UNUSED(Unused_GetDeferral);                                       // 6
    ZELNOR_WV2_UNUSED(Unused_get_ResourceContext);                               // 7
};
struct WebResourceRequestedHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, WebResourceRequestedEventArgs* args) = 0;
};

struct ProcessFailedEventArgs : IUnknown {
    // One slot is enough: the ProcessFailed handler reads only the kind, and nothing past slot 3
    // is called.
    virtual HRESULT __stdcall get_ProcessFailedKind(int* kind) = 0;  // 3
};
struct ProcessFailedHandler : IUnknown {
    virtual HRESULT __stdcall Invoke(WebView* sender, ProcessFailedEventArgs* args) = 0;
};

// ---- objects of the runtime -----------------------------------------------------------------

struct WebResourceRequest : IUnknown {
    virtual HRESULT __stdcall get_Uri(LPWSTR* uri) = 0;     // 3
    ZELNOR_WV2_UNUSED(Unused_put_Uri);                      // 4
    // Placeholder slot 4 (put_Uri) is what keeps get_Method at 5. serve reads both getters to pick
    // 200, 404 or 405.
    virtual HRESULT __stdcall get_Method(LPWSTR* method) = 0;  // 5
    ZELNOR_WV2_UNUSED(Unused_put_Method);                   // 6
    ZELNOR_WV2_UNUSED(Unused_get_Content);                  // 7
    ZELNOR_WV2_UNUSED(Unused_put_Content);                  // 8
    ZELNOR_WV2_UNUSED(Unused_get_Headers);                  // 9
};

// Only get_StatusCode has a real signature. The shell makes responses through
// Environment::CreateWebResourceResponse and passes them on without calling into them.
struct WebResourceResponse : IUnknown {
    ZELNOR_WV2_UNUSED(Unused_get_Content);      // 3
    ZELNOR_WV2_UNUSED(Unused_put_Content);      // 4
    ZELNOR_WV2_UNUSED(Unused_get_Headers);      // 5
    virtual HRESULT __stdcall get_StatusCode(int* statusCode) = 0;  // 6
    ZELNOR_WV2_UNUSED(Unused_put_StatusCode);   // 7
    ZELNOR_WV2_UNUSED(Unused_get_ReasonPhrase); // 8
    ZELNOR_WV2_UNUSED(Unused_put_ReasonPhrase); // 9
};

struct Environment : IUnknown {
    // Environment's own methods start right after IUnknown, so CreateCoreWebView2Controller is
    // slot 3. Its result comes back through the handler, not through a return value.
    virtual HRESULT __stdcall CreateCoreWebView2Controller(HWND parentWindow, ControllerCompletedHandler* handler) = 0;  // 3
    // The headers are one string of lines joined by CRLF, as serve builds them. The content stream
    // holds the body, which is empty for HEAD and 405 answers.
    virtual HRESULT __stdcall CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                        LPCWSTR headers, WebResourceResponse** response) = 0;  // 4
    virtual HRESULT __stdcall get_BrowserVersionString(LPWSTR* versionInfo) = 0;  // 5
    ZELNOR_WV2_UNUSED(Unused_add_NewBrowserVersionAvailable);     // 6
    ZELNOR_WV2_UNUSED(Unused_remove_NewBrowserVersionAvailable);  // 7
};

// The options object the shell hands to environment creation.
struct EnvironmentOptions : IUnknown {
    // Getters come before setters throughout. An object the shell passes as environmentOptions
    // must fill all eight slots in this order, because the runtime calls them, not the shell.
    virtual HRESULT __stdcall get_AdditionalBrowserArguments(LPWSTR* value) = 0;  // 3
    virtual HRESULT __stdcall put_AdditionalBrowserArguments(LPCWSTR value) = 0;  // 4
    virtual HRESULT __stdcall get_Language(LPWSTR* value) = 0;                    // 5
    virtual HRESULT __stdcall put_Language(LPCWSTR value) = 0;                    // 6
    virtual HRESULT __stdcall get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;  // 7
    virtual HRESULT __stdcall put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;  // 8
    virtual HRESULT __stdcall get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;  // 9
    virtual HRESULT __stdcall put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;   // 10
};

struct Controller : IUnknown {
    virtual HRESULT __stdcall get_IsVisible(BOOL* isVisible) = 0;  // 3
    // onController calls put_IsVisible(TRUE) only after the settings, handlers and bounds are in
    // place, and just before navigating.
    virtual HRESULT __stdcall put_IsVisible(BOOL isVisible) = 0;   // 4
    virtual HRESULT __stdcall get_Bounds(RECT* bounds) = 0;        // 5
    virtual HRESULT __stdcall put_Bounds(RECT bounds) = 0;         // 6 (by value)
    ZELNOR_WV2_UNUSED(Unused_get_ZoomFactor);                      // 7
    // The get_ZoomFactor placeholder at 7 is what puts put_ZoomFactor at 8.
    virtual HRESULT __stdcall put_ZoomFactor(double zoomFactor) = 0;  // 8
    ZELNOR_WV2_UNUSED(Unused_add_ZoomFactorChanged);               // 9
    ZELNOR_WV2_UNUSED(Unused_remove_ZoomFactorChanged);            // 10
    // Declared beside put_Bounds so that bounds and zoom can be set in one call.
    virtual HRESULT __stdcall SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;  // 11
    virtual HRESULT __stdcall MoveFocus(MoveFocusReason reason) = 0;  // 12
    ZELNOR_WV2_UNUSED(Unused_add_MoveFocusRequested);     // 13
    ZELNOR_WV2_UNUSED(Unused_remove_MoveFocusRequested);  // 14
    ZELNOR_WV2_UNUSED(Unused_add_GotFocus);               // 15
    ZELNOR_WV2_UNUSED(Unused_remove_GotFocus);            // 16
    ZELNOR_WV2_UNUSED(Unused_add_LostFocus);              // 17
    ZELNOR_WV2_UNUSED(Unused_remove_LostFocus);           // 18
    ZELNOR_WV2_UNUSED(Unused_add_AcceleratorKeyPressed);     // 19
    ZELNOR_WV2_UNUSED(Unused_remove_AcceleratorKeyPressed);  // 20
    ZELNOR_WV2_UNUSED(Unused_get_ParentWindow);           // 21
    ZELNOR_WV2_UNUSED(Unused_put_ParentWindow);           // 22
    // The ten placeholders 13 to 22 keep this at 23, and Close and get_CoreWebView2 after it.
    virtual HRESULT __stdcall NotifyParentWindowPositionChanged() = 0;  // 23
    // Called by closeWebView before it drops its references, and by onController on a controller
    // that finished after the view was released.
    virtual HRESULT __stdcall Close() = 0;                              // 24
    // onController reads the WebView through this slot into view_, and fails the start if the call
    // fails or yields null.
    virtual HRESULT __stdcall get_CoreWebView2(WebView** coreWebView2) = 0;  // 25
};

// Derives from Controller so its two slots follow 25. onController reaches it only through a query
// with kIID_Controller2 and sets the background only when that query yields an interface.
struct Controller2 : Controller {
    virtual HRESULT __stdcall get_DefaultBackgroundColor(Color* value) = 0;  // 26
    // Takes a Color by value, which is why Color's layout has to stay fixed.
    virtual HRESULT __stdcall put_DefaultBackgroundColor(Color value) = 0;   // 27
};

struct WebView : IUnknown {
    // onController's applySettings reads Settings through this slot before the first navigation.
    virtual HRESULT __stdcall get_Settings(Settings** settings) = 0;  // 3
    virtual HRESULT __stdcall get_Source(LPWSTR* uri) = 0;            // 4
    // Navigate is called once per created view, with kPageRoot; every later navigation must pass
    // the NavigationStarting check on the page's origin.
    virtual HRESULT __stdcall Navigate(LPCWSTR uri) = 0;              // 5
    ZELNOR_WV2_UNUSED(Unused_NavigateToString);                       // 6
    virtual HRESULT __stdcall add_NavigationStarting(NavigationStartingHandler* handler,
                                                     EventRegistrationToken* token) = 0;  // 7
    // Every remove_ slot is a placeholder, so no handler registered through this header can be
    // removed. Handlers stay in place until the controller is closed.
    ZELNOR_WV2_UNUSED(Unused_remove_NavigationStarting);   // 8
    ZELNOR_WV2_UNUSED(Unused_add_ContentLoading);          // 9
    ZELNOR_WV2_UNUSED(Unused_remove_ContentLoading);       // 10
    ZELNOR_WV2_UNUSED(Unused_add_SourceChanged);           // 11
    ZELNOR_WV2_UNUSED(Unused_remove_SourceChanged);        // 12
    ZELNOR_WV2_UNUSED(Unused_add_HistoryChanged);          // 13
    ZELNOR_WV2_UNUSED(Unused_remove_HistoryChanged);       // 14
    virtual HRESULT __stdcall add_NavigationCompleted(NavigationCompletedHandler* handler,
                                                      EventRegistrationToken* token) = 0;  // 15
    ZELNOR_WV2_UNUSED(Unused_remove_NavigationCompleted);  // 16
    ZELNOR_WV2_UNUSED(Unused_add_FrameNavigationStarting);      // 17
    ZELNOR_WV2_UNUSED(Unused_remove_FrameNavigationStarting);   // 18
    ZELNOR_WV2_UNUSED(Unused_add_FrameNavigationCompleted);     // 19
    ZELNOR_WV2_UNUSED(Unused_remove_FrameNavigationCompleted);  // 20
    ZELNOR_WV2_UNUSED(Unused_add_ScriptDialogOpening);     // 21
    ZELNOR_WV2_UNUSED(Unused_remove_ScriptDialogOpening);  // 22
    ZELNOR_WV2_UNUSED(Unused_add_PermissionRequested);     // 23
    ZELNOR_WV2_UNUSED(Unused_remove_PermissionRequested);  // 24
    // Slot 25 comes after the placeholders for the script dialog and permission events.
    virtual HRESULT __stdcall add_ProcessFailed(ProcessFailedHandler* handler, EventRegistrationToken* token) = 0;  // 25
    ZELNOR_WV2_UNUSED(Unused_remove_ProcessFailed);        // 26
    // Runs the bridge script in each new document. onController adds it before Navigate, so the
    // first page already has it.
    virtual HRESULT __stdcall AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript,
                                                                  ScriptAddedHandler* handler) = 0;  // 27
    ZELNOR_WV2_UNUSED(Unused_RemoveScriptToExecuteOnDocumentCreated);  // 28
    ZELNOR_WV2_UNUSED(Unused_ExecuteScript);               // 29
    ZELNOR_WV2_UNUSED(Unused_CapturePreview);              // 30
    ZELNOR_WV2_UNUSED(Unused_Reload);                      // 31
    // The message must be JSON text. The string variant at 33 stays a placeholder.
    virtual HRESULT __stdcall PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;      // 32
    ZELNOR_WV2_UNUSED(Unused_PostWebMessageAsString);      // 33
    virtual HRESULT __stdcall add_WebMessageReceived(WebMessageReceivedHandler* handler,
                                                     EventRegistrationToken* token) = 0;  // 34
    ZELNOR_WV2_UNUSED(Unused_remove_WebMessageReceived);   // 35
    ZELNOR_WV2_UNUSED(Unused_CallDevToolsProtocolMethod);  // 36
    ZELNOR_WV2_UNUSED(Unused_get_BrowserProcessId);        // 37
    ZELNOR_WV2_UNUSED(Unused_get_CanGoBack);               // 38
    ZELNOR_WV2_UNUSED(Unused_get_CanGoForward);            // 39
    ZELNOR_WV2_UNUSED(Unused_GoBack);                      // 40
    ZELNOR_WV2_UNUSED(Unused_GoForward);                   // 41
    ZELNOR_WV2_UNUSED(Unused_GetDevToolsProtocolEventReceiver);  // 42
    ZELNOR_WV2_UNUSED(Unused_Stop);                        // 43
    // The nine placeholders 35 to 43 hold it at 44.
    virtual HRESULT __stdcall add_NewWindowRequested(NewWindowRequestedHandler* handler,
                                                     EventRegistrationToken* token) = 0;  // 44
    ZELNOR_WV2_UNUSED(Unused_remove_NewWindowRequested);   // 45
    ZELNOR_WV2_UNUSED(Unused_add_DocumentTitleChanged);    // 46
    ZELNOR_WV2_UNUSED(Unused_remove_DocumentTitleChanged); // 47
    ZELNOR_WV2_UNUSED(Unused_get_DocumentTitle);           // 48
    ZELNOR_WV2_UNUSED(Unused_AddHostObjectToScript);       // 49
    ZELNOR_WV2_UNUSED(Unused_RemoveHostObjectFromScript);  // 50
    ZELNOR_WV2_UNUSED(Unused_OpenDevToolsWindow);          // 51
    ZELNOR_WV2_UNUSED(Unused_add_ContainsFullScreenElementChanged);     // 52
    ZELNOR_WV2_UNUSED(Unused_remove_ContainsFullScreenElementChanged);  // 53
    ZELNOR_WV2_UNUSED(Unused_get_ContainsFullScreenElement);            // 54
    virtual HRESULT __stdcall add_WebResourceRequested(WebResourceRequestedHandler* handler,
                                                       EventRegistrationToken* token) = 0;  // 55
    ZELNOR_WV2_UNUSED(Unused_remove_WebResourceRequested);  // 56
    // Slot 57, right after the remove_WebResourceRequested placeholder. Without a filter added
    // here, serve would never be asked for the page's files.
    virtual HRESULT __stdcall AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;  // 57
    ZELNOR_WV2_UNUSED(Unused_RemoveWebResourceRequestedFilter);  // 58
    ZELNOR_WV2_UNUSED(Unused_add_WindowCloseRequested);     // 59
    // Trailing placeholders: nothing after slot 57 is called.
    ZELNOR_WV2_UNUSED(Unused_remove_WindowCloseRequested);  // 60
};

// Every settings slot is a BOOL property, getter first.
#define ZELNOR_WV2_BOOL_PROPERTY(name)                        \
    virtual HRESULT __stdcall get_##name(BOOL* value) = 0; \
    virtual HRESULT __stdcall put_##name(BOOL value) = 0

// Each macro adds two slots, hence the paired numbers. IsBuiltInErrorPageEnabled is never set by
// applySettings but must stay, so that Settings2 starts at 21.
struct Settings : IUnknown {
    ZELNOR_WV2_BOOL_PROPERTY(IsScriptEnabled);                 // 3, 4
    ZELNOR_WV2_BOOL_PROPERTY(IsWebMessageEnabled);             // 5, 6
    ZELNOR_WV2_BOOL_PROPERTY(AreDefaultScriptDialogsEnabled);  // 7, 8
    ZELNOR_WV2_BOOL_PROPERTY(IsStatusBarEnabled);              // 9, 10
    ZELNOR_WV2_BOOL_PROPERTY(AreDevToolsEnabled);              // 11, 12
    ZELNOR_WV2_BOOL_PROPERTY(AreDefaultContextMenusEnabled);   // 13, 14
    ZELNOR_WV2_BOOL_PROPERTY(AreHostObjectsAllowed);           // 15, 16
    ZELNOR_WV2_BOOL_PROPERTY(IsZoomControlEnabled);            // 17, 18
    ZELNOR_WV2_BOOL_PROPERTY(IsBuiltInErrorPageEnabled);       // 19, 20
};
// Never queried. It stays in the chain so that Settings3's pair lands at 23 and 24.
struct Settings2 : Settings {
    virtual HRESULT __stdcall get_UserAgent(LPWSTR* value) = 0;  // 21
    virtual HRESULT __stdcall put_UserAgent(LPCWSTR value) = 0;  // 22
};
struct Settings3 : Settings2 {
    ZELNOR_WV2_BOOL_PROPERTY(AreBrowserAcceleratorKeysEnabled);  // 23, 24
};
// Also never queried. Its two pairs carry Settings5's pinch zoom to 29 and 30.
struct Settings4 : Settings3 {
    ZELNOR_WV2_BOOL_PROPERTY(IsPasswordAutosaveEnabled);  // 25, 26
    ZELNOR_WV2_BOOL_PROPERTY(IsGeneralAutofillEnabled);   // 27, 28
};
struct Settings5 : Settings4 {
    ZELNOR_WV2_BOOL_PROPERTY(IsPinchZoomEnabled);  // 29, 30
};
struct Settings6 : Settings5 {
    ZELNOR_WV2_BOOL_PROPERTY(IsSwipeNavigationEnabled);  // 31, 32
};
// An int property spelled out by hand, not a BOOL pair. It keeps Settings8's pair at 35 and 36.
struct Settings7 : Settings6 {
    virtual HRESULT __stdcall get_HiddenPdfToolbarItems(int* value) = 0;  // 33
    virtual HRESULT __stdcall put_HiddenPdfToolbarItems(int value) = 0;   // 34
};
struct Settings8 : Settings7 {
    // The last level declared. applySettings sets it only when the query for kIID_Settings8 yields
    // an interface.
    ZELNOR_WV2_BOOL_PROPERTY(IsReputationCheckingRequired);  // 35, 36
};

#undef ZELNOR_WV2_BOOL_PROPERTY
#undef ZELNOR_WV2_UNUSED

// ---- interface ids ------------------------------------------------------------------------------

inline constexpr GUID kIID_EnvironmentCompletedHandler{0x4E8A3389, 0xC9D8, 0x4BD2, {0xB6, 0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D}};
// Handler IIDs name interfaces the shell implements, so the runtime can query its callback objects
// for them.
inline constexpr GUID kIID_ControllerCompletedHandler{0x6C4819F3, 0xC9B7, 0x4260, {0x81, 0x27, 0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C}};
inline constexpr GUID kIID_ScriptAddedHandler{0xB99369F3, 0x9B11, 0x47B5, {0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17}};
inline constexpr GUID kIID_WebMessageReceivedHandler{0x57213F19, 0x00E6, 0x49FA, {0x8E, 0x07, 0x89, 0x8E, 0xA0, 0x1E, 0xCB, 0xD2}};
inline constexpr GUID kIID_NavigationCompletedHandler{0xD33A35BF, 0x1C49, 0x4F98, {0x93, 0xAB, 0x00, 0x6E, 0x05, 0x33, 0xFE, 0x1C}};
inline constexpr GUID kIID_NavigationStartingHandler{0x9ADBE429, 0xF36D, 0x432B, {0x9D, 0xDC, 0xF8, 0x88, 0x1F, 0xBD, 0x76, 0xE3}};
inline constexpr GUID kIID_NewWindowRequestedHandler{0xD4C185FE, 0xC81C, 0x4989, {0x97, 0xAF, 0x2D, 0x3F, 0xA7, 0xAB, 0x56, 0x51}};
inline constexpr GUID kIID_WebResourceRequestedHandler{0xAB00B74C, 0x15F1, 0x4646, {0x80, 0xE8, 0xE7, 0x63, 0x41, 0xD2, 0x5D, 0x71}};
inline constexpr GUID kIID_ProcessFailedHandler{0x79E0AEA4, 0x990B, 0x42D9, {0xAA, 0x1D, 0x0F, 0xCC, 0x2E, 0x5B, 0xC7, 0xF1}};

// Each IID must match the runtime's interface exactly: a query with an IID the object does not
// know returns no interface, and the settings behind it would go unset.
inline constexpr GUID kIID_Environment{0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
inline constexpr GUID kIID_EnvironmentOptions{0x2FDE08A8, 0x1E9A, 0x4766, {0x8C, 0x05, 0x95, 0xA9, 0xCE, 0xB9, 0xD1, 0xC5}};
inline constexpr GUID kIID_Controller{0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
inline constexpr GUID kIID_Controller2{0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
inline constexpr GUID kIID_WebView{0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
// Only interfaces the shell queries or implements have an IID here. Settings2, Settings4 and
// Settings7 are reached only as bases and need none.
inline constexpr GUID kIID_Settings{0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
inline constexpr GUID kIID_Settings3{0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};
inline constexpr GUID kIID_Settings5{0x183E7052, 0x1D03, 0x43A0, {0xAB, 0x99, 0x98, 0xE0, 0x43, 0xB6, 0x6B, 0x39}};
inline constexpr GUID kIID_Settings6{0x11CB3ACD, 0x9BC8, 0x43B8, {0x83, 0xBF, 0xF4, 0x07, 0x53, 0x71, 0x4F, 0x87}};
inline constexpr GUID kIID_Settings8{0x9E6B0E8F, 0x86AD, 0x4E81, {0x81, 0x47, 0xA9, 0xB5, 0xED, 0xB6, 0x86, 0x50}};

// The runtime's own environment creation entry point.
using CreateEnvironmentInternalFn = HRESULT(__stdcall*)(bool checkRunningInstance, int runtimeType,
                                                        PCWSTR userDataFolder, IUnknown* environmentOptions,
                                                        EnvironmentCompletedHandler* handler);
// A narrow string, as export lookup takes it. The function found must be called through
// CreateEnvironmentInternalFn, whose five parameters must match the export's.
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace zelnor::wv2
