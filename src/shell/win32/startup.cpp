/*
 * Reports startup failures and watches for a request from outside to quit. reportStartupError
 * writes to standard error and, unless the user declined the runtime install, also shows a message
 * box. watchQuitRequest creates the quit-request event and registers a one-shot wait that calls
 * the given function once the event is signaled.
 */
#include "shell/win32/startup.h"

#include <iostream>

#include "platform/quit_request.h"
#include "shell/win32/com.h"

namespace zelnor::win32 {

void reportStartupError(const std::string& message) {
    std::cerr << "خطا در اجرای برنامه: " << message << "\n";
    std::cerr.flush();
    // A declined install was already the user's own answer, so no error box follows.
    if (message == kRuntimeDeclined) return;
    const std::wstring text = L"Zelnor اجرا نشد:\n\n" + widen(message);
    MessageBoxW(nullptr, text.c_str(), L"Zelnor",
                MB_OK | MB_ICONERROR | MB_RTLREADING | MB_RIGHT | MB_SETFOREGROUND | MB_TOPMOST);
}

bool watchQuitRequest(std::function<void()> onRequest) {
    auto event = platform::win32::createQuitRequest();
    if (!event) {
        std::cerr << "quit request: " << event.error() << "\n";
        return false;
    }
    struct Watch {
        platform::win32::Handle event;
        std::function<void()> onRequest;
        HANDLE wait = nullptr;
    };
    // Kept for the life of the process, as the window is.
    auto* watch = new Watch{std::move(*event), std::move(onRequest)};
    const auto fire = [](void* w, BOOLEAN) { static_cast<Watch*>(w)->onRequest(); };
    // WT_EXECUTEONLYONCE fires the callback a single time. The Watch is deleted only when
    // registration fails.
    if (!RegisterWaitForSingleObject(&watch->wait, watch->event.get(), fire, watch, INFINITE, WT_EXECUTEONLYONCE)) {
        delete watch;
        return false;
    }
    return true;
}

}  // namespace zelnor::win32
