#pragma once
// Child processes: an argument list, standard input from the null device, standard
// output and error into pipes, no window; kill and wait. And the sweep that ends
// left-over processes by their executable's full path.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

// ".exe" on Windows, "" elsewhere.
std::string_view executableSuffix();

// The read end of a child's output pipe; closed when destroyed.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Up to `size` bytes; 0 at the end of the stream, -1 on an error.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

struct LaunchOptions {
    // A path, or a bare file name looked up through the executable search path (never the
    // current folder).
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    bool captureOutput = true;      // standard output and error into pipes; else the null device
    bool endWithClient = true;      // the child is ended when this process ends, however it ends
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual long long id() const = 0;
    // Each can be taken once; null when that stream is not collected.
    virtual std::unique_ptr<OutputStream> takeStdout() = 0;
    virtual std::unique_ptr<OutputStream> takeStderr() = 0;
    // Ends the process at once. Does nothing once the process has been waited for, so it
    // never hits a reused process id.
    virtual void kill() = 0;
    // Blocks until the process has ended; says how ("exit status 1", "signal: Aborted").
    // Call it from one thread only.
    virtual std::string wait() = 0;
};

Result<std::shared_ptr<ChildProcess>> launch(const LaunchOptions& options);

// Ends every process of this user whose executable is exactly one of `images` (full
// paths), with the processes it started, and returns once they are told to end. Another
// program's process of the same file name is never touched. Failures are ignored.
// `spare`, when given, is asked with each such process's arguments, the program first (on
// Windows its command line split as the C runtime splits it), and keeps it, with what it
// started, when true; arguments that cannot be read come as an empty list.
// `claim` is asked about a process of this user whose executable cannot be read (on Linux a
// program with file capabilities is not dumpable, which hides it) but whose first argument
// is one of `images`: it is taken as one of them when true. Processes are found by what is
// readable whoever owns them (the real user id), and ended through a handle (a pidfd on
// Linux) that cannot reach another process given the same id.
void killProcessTreesAt(const std::vector<std::filesystem::path>& images,
                        const std::function<bool(const std::vector<std::string>& args)>& spare = {},
                        const std::function<bool(const std::vector<std::string>& args)>& claim = {});

// This process's heap: answers of hundreds of kilobytes are read, kept and written on every
// refresh, and their buffers stay in the heap for the next one (up to a few megabytes) instead
// of going back to the system and being faulted in anew each time, which on a busy machine
// costs more than the reading itself.
void keepLargeBuffersForReuse();

}  // namespace zelnor::platform
