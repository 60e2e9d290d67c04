// Asks the process behind a window to quit for good, as the installer does:
//   ask_to_quit <hwnd> [wait-only]   (the handle in decimal)
// "wait-only" tries with a handle that may only wait on the event. Exit status: 0 set,
// 1 setting refused, 2 usage, 3 no such event.
#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

#include "platform/quit_request.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3) return 2;
    HWND target = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::wcstoull(argv[1], nullptr, 10)));
    DWORD pid = 0;
    if (!GetWindowThreadProcessId(target, &pid)) return 2;
    const DWORD access = argc == 3 && std::wstring_view(argv[2]) == L"wait-only" ? SYNCHRONIZE : EVENT_MODIFY_STATE;
    HANDLE event = OpenEventW(access, FALSE, zelnor::platform::win32::quitRequestName(pid).c_str());
    if (!event) return 3;
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : 1;
}
