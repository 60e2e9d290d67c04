/*
 * Builds the quit event's name from a process id, and creates this process's event as a
 * manual-reset event whose returned handle can only wait, refusing a name already in use.
 */
#include "platform/quit_request.h"

namespace zelnor::platform::win32 {

std::wstring quitRequestName(DWORD processId) {
    return L"Local\\Zelnor.QuitForSetup." + std::to_wstring(processId);
}

std::expected<Handle, std::string> createQuitRequest() {
    ObjectSecurity access(SYNCHRONIZE | EVENT_MODIFY_STATE);
    if (!access.ok()) return std::unexpected("security descriptor: " + errorText(access.error()));
    const std::wstring name = quitRequestName(::GetCurrentProcessId());
    Handle event(::CreateEventExW(access.attributes(), name.c_str(), CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE));
    if (!event) return std::unexpected("CreateEvent: " + lastErrorText());
    // CreateEventExW also succeeds when it opens an existing event of that name; only
    // GetLastError, read straight after, tells the two cases apart.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return std::unexpected(narrow(name) + " exists already");
    return event;
}

}  // namespace zelnor::platform::win32
