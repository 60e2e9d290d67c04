#include <windows.h>

#include "platform/instance.h"

namespace zelnor::platform {

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool processAlive(int pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to open
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace zelnor::platform
