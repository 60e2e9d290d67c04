#pragma once
// This process and others by their ids, and the lock by which a live instance of the client
// is told from one that is gone.
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace zelnor::platform {

int currentProcessId();
// Whether a process of this id runs now (of any user).
bool processAlive(int pid);

// A lock on a file, held until it is destroyed or the process ends, however it ends. Never
// passed on to a child process.
class FileLock {
public:
    // Takes the lock on `file`: with `wait`, after a holder lets go; else it fails at once
    // (kind "held") when a live process holds it. With `create` the file is made when missing;
    // else a missing file fails (kind "absent").
    static Result<FileLock> take(const std::filesystem::path& file, bool wait, bool create);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

    // Removes the file and lets go; whoever takes the name next makes a new file.
    void removeFile();

private:
    struct State;
    explicit FileLock(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether a live process (this one included) holds the lock on `file`; false when the file
// is absent.
bool lockHeld(const std::filesystem::path& file);

}  // namespace zelnor::platform
