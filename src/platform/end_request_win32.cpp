#include <windows.h>

#include <mutex>

#include "platform/end_request.h"

namespace zelnor::platform {
namespace {
std::function<void()>* handler = nullptr;
std::once_flag ran;

BOOL WINAPI onConsoleEvent(DWORD) {
    // Called on a thread of its own; after a close, log-off or shutdown the system ends the
    // process once this returns, so the shutdown runs here, to its end.
    std::call_once(ran, [] {
        if (handler && *handler) (*handler)();
    });
    ExitProcess(0xC000013A);  // the status of a process ended by Ctrl+C
    return TRUE;
}
}  // namespace

void onEndRequest(std::function<void()> shutdown) {
    static std::once_flag once;
    std::call_once(once, [&] {
        handler = new std::function<void()>(std::move(shutdown));  // lives as long as the process
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    });
}

}  // namespace zelnor::platform
