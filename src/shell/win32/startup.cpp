#include "shell/win32/startup.h"

#include <iostream>

#include "shell/win32/com.h"

namespace zelnor::win32 {

void reportStartupError(const std::string& message) {
    std::cerr << "خطا در اجرای برنامه: " << message << "\n";
    std::cerr.flush();
    if (message == kRuntimeDeclined) return;
    const std::wstring text = L"Zelnor اجرا نشد:\n\n" + widen(message);
    MessageBoxW(nullptr, text.c_str(), L"Zelnor",
                MB_OK | MB_ICONERROR | MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND | MB_TOPMOST);
}

UINT quitForSetupMessage() {
    static const UINT message = RegisterWindowMessageW(L"Zelnor.QuitForSetup");
    return message;
}

void allowQuitForSetup(HWND window) {
    // Windows 7 and later; an elevated window otherwise drops messages from a normal process.
    using Filter = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    auto f = reinterpret_cast<Filter>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
    if (f && quitForSetupMessage() != 0) f(window, quitForSetupMessage(), 1 /* MSGFLT_ALLOW */, nullptr);
}

}  // namespace zelnor::win32
