#pragma once
// What zelnor.exe does around its window: telling the user why it could not start, and
// the message by which the installer asks a running copy to quit.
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

// The window message ("Zelnor.QuitForSetup") with which the installer and the uninstaller
// ask a running Zelnor to quit for good (not to the tray); 0 when it cannot be registered.
UINT quitForSetupMessage();

// Lets that message through to `window` also when this process runs elevated and the
// installer does not.
void allowQuitForSetup(HWND window);

}  // namespace zelnor::win32
