#pragma once
// The supervisor of the tunnel core: one child process at a time, its output in a ring
// of the last 100 entries, a waiter that notices its end, and a sweep of left-over cores.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/core_version.h"
#include "platform/process.h"

namespace zelnor::core {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kLogEntries = 100;
inline constexpr std::size_t kChunkBytes = 2048;

// "sing-box" with the platform's executable suffix.
std::string coreExecutableName();

// LOCALAPPDATA/Zelnor/bin; without LOCALAPPDATA the platform's fallback takes its place.
// Empty when there is no folder of this user's own for it (never a shared one).
std::filesystem::path binariesFolder();

// The last kLogEntries entries, oldest first. Its mutex is the supervisor's logMu.
class LogRing {
public:
    void append(std::string text);
    std::vector<std::string> snapshot() const;  // a copy

private:
    mutable std::mutex logMu_;
    std::deque<std::string> entries_;
};

struct CoreOptions {
    std::filesystem::path binDir;
    std::string executableName = coreExecutableName();
    // Files carried inside the client, unpacked into binDir by name; null or nullopt: none.
    std::function<std::optional<std::string>(const std::string& name)> packaged;
    std::vector<std::string> packagedNames = {coreExecutableName(), "wintun.dll"};
    // Ends left-over cores; null: this user's processes running one of our own core
    // executables (binDir's or the client folder's), never another program's.
    std::function<void()> sweep;
    // The clock of the uptime; null: the monotonic clock.
    std::function<Clock::time_point()> now;
    // The folder of the client's executable; empty: found from the running process.
    std::filesystem::path clientFolder;
    // Runs in the waiter after the process has ended, before the run state is touched.
    std::function<void()> afterExit;
};

class CoreManager : public std::enable_shared_from_this<CoreManager> {
public:
    explicit CoreManager(CoreOptions options);
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    // Fails, writing nothing, without a binaries folder.
    Result<void> ExtractBinaries();
    // Ends left-over cores and waits for that; takes no lock.
    void KillOrphanProcesses();
    // binDir/<core>, else the client's folder/<core>, else empty: never a bare name looked up
    // through PATH. An empty binDir is no binaries folder: it is never taken as the working folder.
    std::string GetSingboxPath() const;
    // The release of the core that Start would run (read once per core file); nothing known
    // when it cannot be read or is not to be trusted.
    CoreVersion Version() const;
    // The core executables that are ours: binDir/<core> and the client's folder/<core>.
    std::vector<std::filesystem::path> ownCorePaths() const;

    Result<void> Start(const std::string& configPath);
    Result<void> Stop();  // succeeds in every case
    bool IsRunning();
    std::int64_t GetUptimeSeconds();
    std::vector<std::string> GetLogs();
    // A line of the client's own about the core, into the same ring.
    void Note(std::string text) { appendLog(std::move(text)); }

    // Identifies the current run; 0 when none is current.
    std::uint64_t RunId();
    // Waits up to `window` for the latest run to end. When it has ended, says how, quoting
    // its last output; nullopt when it is still alive.
    std::optional<Error> WatchStart(std::chrono::milliseconds window);
    // The latest run's last lines of output (at most `lines`), cleaned for showing.
    std::string LastOutput(std::size_t lines = 12);

    const std::filesystem::path& binDir() const { return options_.binDir; }

private:
    struct Run;
    class CancelHandle;

    void appendLog(std::string text);
    void streamLogs(std::unique_ptr<platform::OutputStream> stream, std::shared_ptr<Run> run);
    void waitRun(std::shared_ptr<Run> run);
    void startSweep();
    void removeConfig();  // with mu_ held
    Clock::time_point now() const;

    CoreOptions options_;

    std::mutex mu_;  // guards the run state below
    std::shared_ptr<Run> cmd_;
    std::shared_ptr<CancelHandle> cancel_;
    bool isRunning_ = false;
    std::string configPath_;
    Clock::time_point startTime_{};
    std::shared_ptr<Run> latest_;  // the run of the latest successful start, kept after it ends
    std::uint64_t nextRunId_ = 1;

    LogRing recentLogs_;

    // Sweeps still running; Start waits for them so that a late sweep never ends a new core.
    std::mutex sweepMu_;
    std::condition_variable sweepDone_;
    int sweepsInFlight_ = 0;
};

// Whether a core's arguments name the configuration of another client instance that still
// runs: the sweep never ends such a core.
bool coreOfAnotherLiveInstance(const std::vector<std::string>& args);
// Whether arguments (the program first) are those of a core run on a configuration of ours:
// "run -c <private folder>/zelnor_singbox_config[-<pid>].json". How a core is known whose
// executable cannot be read (one with file capabilities is not dumpable).
bool coreByItsArguments(const std::vector<std::string>& args);
// Removes configurations in the private folder left by instances that are gone (killed
// outright); those of live instances stay. Run at start, before anything else.
void removeLeftConfigurations();

// The process-wide supervisor, created on first use: binaries folder, packaged files,
// then the sweep of cores left by an earlier client. Callers during creation wait.
std::shared_ptr<CoreManager> GetCoreManager();
// The process-wide supervisor if it has been created, else null; never creates it.
std::shared_ptr<CoreManager> ExistingCoreManager();

}  // namespace zelnor::core
