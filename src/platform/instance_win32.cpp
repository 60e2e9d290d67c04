#include <windows.h>

#include "platform/instance.h"
#include "platform/win32_util.h"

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

struct FileLock::State {
    std::filesystem::path file;
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~State() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);  // lets go
    }
};

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::take(const std::filesystem::path& file, bool wait, bool create) {
    const std::string shown = pathToUtf8(file);
    // Opened without FILE_SHARE_DELETE: nobody removes the file while anyone has it open, so
    // the lock is always on the file of that name. Not inherited by children.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (!create && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND))
            return std::unexpected(Error(shown + ": absent", "absent"));
        // Being removed by another: as good as held for a moment.
        if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)
            return std::unexpected(Error(shown + ": held", "held"));
        return fail(shown + ": " + win32::errorText(e));
    }
    auto state = std::make_unique<State>();
    state->file = file;
    state->handle = h;
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::unexpected(Error(shown + ": held", "held"));
        return fail(shown + ": " + win32::errorText(e));
    }
    return FileLock(std::move(state));
}

void FileLock::removeFile() {
    if (!state_) return;
    const auto file = state_->file;
    state_.reset();
    // Fails, leaving it, when another has opened it meanwhile: it is theirs now.
    DeleteFileW(file.c_str());
}

bool lockHeld(const std::filesystem::path& file) {
    auto lock = FileLock::take(file, false, false);
    return !lock && lock.error().kind() != "absent";
}

}  // namespace zelnor::platform
