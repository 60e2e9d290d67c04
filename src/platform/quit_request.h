#pragma once
// (Windows) How the installer asks a running copy to quit for good before it replaces
// its files: a named event of the copy's own, "Local\Zelnor.QuitForSetup.<process id>",
// that only this user at medium integrity or above can set. The installer finds the
// window, takes its process id and sets the event; a window message would reach the copy
// from any process that can post to it.
#include <windows.h>

#include <expected>
#include <string>

#include "platform/win32_util.h"

namespace zelnor::platform::win32 {

std::wstring quitRequestName(DWORD processId);

// This process's event, made anew (a handle that can wait on it only); an error when the
// name is taken already: whoever made it could set it at will.
std::expected<Handle, std::string> createQuitRequest();

}  // namespace zelnor::platform::win32
