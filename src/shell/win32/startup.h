#pragma once
// What zelnor.exe does around its window: telling the user why it could not start, and
// hearing the installer ask a running copy to quit.
#include <functional>
#include <string>
#include <windows.h>

namespace zelnor::win32 {

// The error text when the user refused to install the web view runtime: the user chose,
// so nothing more is shown.
inline constexpr const char* kRuntimeDeclined = "نصب WebView2 Runtime را کاربر نپذیرفت";

// Writes "خطا در اجرای برنامه: <message>" to standard error (for a console) and shows it
// in a Persian right-to-left message box: zelnor.exe is a GUI program, and its standard
// error is seen by no one. The box is left out after a refused runtime installation.
void reportStartupError(const std::string& message);

// Runs `onRequest` (on a thread of the system's pool) once the installer or the
// uninstaller asks this copy to quit for good (not to the tray) through the event of
// platform/quit_request.h; false when the event could not be made (the installer then
// finds the copy running and stops without replacing anything).
bool watchQuitRequest(std::function<void()> onRequest);

}  // namespace zelnor::win32
