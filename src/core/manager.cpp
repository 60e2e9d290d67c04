/*
 * Runs the tunnel core as a child process and keeps what it said. Packaged binaries are copied
 * into a private per-user folder, and the executable is looked up there first, then beside the
 * program. Each launch becomes a Run shared with three detached threads: two pump stdout and
 * stderr into the run's tail and the log ring, and one waits for the exit. Stop kills the current
 * run, deletes its configuration and starts a background sweep of orphan cores, and Start waits
 * until every sweep has finished. WatchStart and LastOutput read the latest run even after it
 * ended, to explain an early end.
 */
#include "core/manager.h"

#include <thread>

#include "json/json.h"
#include "platform/core_files.h"
#include "platform/files.h"
#include "platform/core_trust.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/path_text.h"
#include "singbox/config.h"

namespace zelnor::core {
namespace {

// Each line format carries one "%s", which substitute fills with the time of day; kWriteFileError
// takes the file name instead.
constexpr const char* kStartLine = "[%s] هسته تانل Sing-box با موفقیت فعال گردید.";
constexpr const char* kStopLine = "[%s] تانل با موفقیت متوقف شد.";
constexpr const char* kWriteFileError = "خطا در نوشتن فایل %s";
constexpr const char* kAlreadyRunning = "هسته تانل در حال حاضر فعال است";
constexpr const char* kLaunchError = "خطا در اجرای باینری Sing-box";
constexpr const char* kNoCore = ": not found in the binaries folder nor beside the program";
constexpr const char* kNoBinariesFolder = "no folder of this user for the tunnel core files (no home folder)";

// How much of a run's latest output is kept to explain an early end.
constexpr std::size_t kTailBytes = 4096;

// Only the first "%s" is replaced, and a format without one comes back unchanged: "[%s] x" with
// "12:00" gives "[12:00] x".
std::string substitute(std::string_view format, std::string_view value) {
    std::string out(format);
    if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

// The last non-blank line of some output, without terminal colour codes.
std::string lastLine(std::string_view output) {
    // CSI escape sequences are dropped first: after ESC '[' the inner loop stops on the final byte
    // in '@'..'~', and the loop's own ++i then skips that byte, so "\x1b[31mERR" leaves "ERR".
    std::string clean;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            i += 2;
            while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
            continue;
        }
        clean += output[i];
    }
    clean = json::sanitizeUtf8(clean);
    std::string_view rest = clean;
    // Trailing spaces, tabs and line breaks are trimmed, the text after the last line break is
    // taken, and its leading spaces and tabs are removed: "a\nb  \n \t\n" gives "b".
    while (!rest.empty()) {
        auto end = rest.find_last_not_of(" \t\r\n");
        if (end == std::string_view::npos) return {};
        rest = rest.substr(0, end + 1);
        auto start = rest.find_last_of("\r\n");
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) return std::string(line.substr(first));
        rest = rest.substr(0, start == std::string_view::npos ? 0 : start);
    }
    return {};
}

// The last `count` non-blank lines of some output, without terminal colour codes or other
// control characters, oldest first.
std::string lastLines(std::string_view output, std::size_t count) {
    // Calls lastLine on what is left, then cuts that line off the raw text, so lines are collected
    // newest first; it stops at `count` or when nothing non-blank is left.
    std::vector<std::string> kept;
    std::string_view rest = output;
    while (kept.size() < count && !rest.empty()) {
        std::string line = lastLine(rest);
        if (line.empty()) break;
        // Drop what lastLine just read, up to and with its line.
        auto end = rest.find_last_not_of(" \t\r\n");
        // lastLine found a non-blank character, so `end` is a real position here; with no line
        // break before it, nothing is left to read.
        rest = rest.substr(0, end + 1);
        auto start = rest.find_last_of("\r\n");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
        std::string clean;
        // Tabs and every other control byte become spaces, so each kept line stays one line:
        // "a\tb" becomes "a b".
        for (char c : line) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
        kept.push_back(std::move(clean));
    }
    std::string out;
    // The lines are reversed to oldest first and joined with '\n', with none after the last.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!out.empty()) out += '\n';
        out += *it;
    }
    return out;
}

}  // namespace

// Only the first "-c" is looked at. The answer is true only when that file's name carries an owner
// id other than this process's and that owner still lives.
bool coreOfAnotherLiveInstance(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-c") continue;
        const auto file = platform::pathFromUtf8(args[i + 1]);
        const auto owner = singbox::configFileOwner(platform::pathToUtf8(file.filename()));
        return owner && *owner != platform::currentProcessId() && singbox::configOwnerLives(file);
    }
    return false;
}

bool coreByItsArguments(const std::vector<std::string>& args) {
    if (args.size() != 4 || args[1] != "run" || args[2] != "-c") return false;
    const auto file = platform::pathFromUtf8(args[3]);
    const std::string name = platform::pathToUtf8(file.filename());
    if (name != singbox::kConfigFileName && !singbox::configFileOwner(name)) return false;
    auto folder = platform::privateFolder();
    std::error_code ec;
    return folder && std::filesystem::equivalent(file.parent_path(), *folder, ec) && !ec;
}

// Only this user's "zelnor_singbox_config" .json and .lock files are touched. A .json without an
// owner id is removed at once; a .lock without one is kept.
void removeLeftConfigurations() {
    auto folder = platform::privateFolder();
    if (!folder) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
        const std::string name = platform::pathToUtf8(entry.path().filename());
        if (!name.starts_with("zelnor_singbox_config")) continue;
        const bool lockFile = name.ends_with(".lock");
        if (!lockFile && !name.ends_with(".json")) continue;
        if (!platform::ownedByUs(entry.path())) continue;  // never another user's
        // A lock file's owner is read from the matching .json name, so "name.lock" is looked up as
        // "name.json".
        const auto owner = lockFile ? singbox::configFileOwner(name.substr(0, name.size() - 5) + ".json")
                                    : singbox::configFileOwner(name);
        if (lockFile && !owner) continue;
        std::error_code rm;
        if (!owner) {  // the older shared name: its client is gone
            std::filesystem::remove(entry.path(), rm);
            continue;
        }
        // Its instance's lock taken, or it lives: removed under the lock, so that an instance
        // given the same process id meanwhile never loses its own.
        auto lock = platform::FileLock::take(*folder / singbox::instanceLockFileName(*owner), false, lockFile ? false : true);
        // When that instance's lock cannot be taken, its files stay.
        if (!lock) continue;
        if (!lockFile) std::filesystem::remove(entry.path(), rm);
        lock->removeFile();
    }
}

// One launch, shared by the manager and the threads Start spawns. openStreams counts pumps still
// reading, ended and how are set by waitRun, and tail holds at most the last kTailBytes of output.
struct CoreManager::Run {
    std::uint64_t id = 0;
    std::shared_ptr<platform::ChildProcess> process;
    std::mutex m;  // guards the members below
    std::condition_variable cv;
    int openStreams = 0;
    bool ended = false;
    std::string how;
    std::string tail;
};

// Kills the process of its start attempt once triggered, also when the process comes after.
class CoreManager::CancelHandle {
public:
    // Both calls take m_, so the order does not matter: attaching after a trigger kills at once,
    // and a trigger after attaching kills the attached process.
    void attach(std::shared_ptr<platform::ChildProcess> p) {
        std::lock_guard lock(m_);
        process_ = std::move(p);
        if (triggered_) process_->kill();
    }
    void trigger() {
        std::lock_guard lock(m_);
        triggered_ = true;
        if (process_) process_->kill();
    }

private:
    std::mutex m_;
    bool triggered_ = false;
    std::shared_ptr<platform::ChildProcess> process_;
};

std::string coreExecutableName() { return "sing-box" + std::string(platform::executableSuffix()); }

// With LOCALAPPDATA unset or relative, the platform fallback base is used; with neither, the empty
// path means there is no binaries folder.
std::filesystem::path binariesFolder() {
    // Only an absolute one: the core is run from here, and a relative folder would be the
    // working folder's.
    const std::filesystem::path local = platform::pathFromUtf8(platform::env("LOCALAPPDATA"));
    const std::filesystem::path base = local.is_absolute() ? local : platform::binariesFallbackBase();
    if (base.empty()) return {};  // no folder of this user's own: none rather than a shared one
    return base / "Zelnor" / "bin";
}

CoreManager::CoreManager(CoreOptions options) : options_(std::move(options)) {}

Clock::time_point CoreManager::now() const { return options_.now ? options_.now() : Clock::now(); }

// Runs under mu_. Names without packaged bytes are skipped, and the first failed write returns at
// once, leaving files already written in place.
Result<void> CoreManager::ExtractBinaries() {
    std::lock_guard lock(mu_);
    if (options_.binDir.empty()) return fail(kNoBinariesFolder);
    for (const auto& name : options_.packagedNames) {
        const std::optional<std::string> bytes = options_.packaged ? options_.packaged(name) : std::nullopt;
        if (!bytes) continue;
        const auto target = options_.binDir / name;
        std::error_code ec;
        const auto size = std::filesystem::file_size(target, ec);
        if (!ec && size == bytes->size()) continue;  // same length: taken as the same file
        if (auto r = platform::replaceFile(target, *bytes, 0755); !r)
            return fail(substitute(kWriteFileError, name), r.error().toError());
    }
    return {};
}

// An injected sweep replaces the system one.
void CoreManager::KillOrphanProcesses() {
    if (options_.sweep) options_.sweep();
    else platform::killProcessTreesAt(ownCorePaths(), coreOfAnotherLiveInstance, coreByItsArguments);
}

// The binaries-folder core and the core beside the program (clientFolder, else the executable's
// folder): the paths the sweep looks at.
std::vector<std::filesystem::path> CoreManager::ownCorePaths() const {
    std::vector<std::filesystem::path> paths;
    if (!options_.binDir.empty()) paths.push_back(options_.binDir / options_.executableName);
    std::filesystem::path folder = options_.clientFolder;
    if (folder.empty()) {
        if (auto exe = platform::executablePath()) folder = exe->parent_path();
    }
    if (!folder.empty()) paths.push_back(folder / options_.executableName);
    return paths;
}

// Status errors count as absent. The binaries folder wins when both cores exist.
std::string CoreManager::GetSingboxPath() const {
    auto present = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::status(p, ec)) && !ec;
    };
    if (auto p = options_.binDir / options_.executableName; !options_.binDir.empty() && present(p)) return platform::pathToUtf8(p);
    std::filesystem::path folder = options_.clientFolder;
    if (folder.empty()) {
        if (auto exe = platform::executablePath()) folder = exe->parent_path();
    }
    if (!folder.empty()) {
        if (auto p = folder / options_.executableName; present(p)) return platform::pathToUtf8(p);
    }
    return {};  // never a bare name through PATH: a core there is neither checked nor swept
}

CoreVersion CoreManager::Version() const {
    const std::string exe = GetSingboxPath();
    // An untrusted or missing core is not run just to read its release.
    if (!platform::trustedExecutable(exe)) return {};  // Start refuses it and says why
    return readCoreVersion(exe);
}

// Refused while a run is current. Start then waits until every sweep has finished, so no sweep
// runs while the new core starts. Every failure below triggers the new handle and deletes the
// configuration file.
Result<void> CoreManager::Start(const std::string& configPath) {
    std::lock_guard lock(mu_);
    if (isRunning_) return fail(kAlreadyRunning);
    {
        std::unique_lock sweeps(sweepMu_);
        sweepDone_.wait(sweeps, [&] { return sweepsInFlight_ == 0; });
    }
    const std::string exe = GetSingboxPath();
    auto handle = std::make_shared<CancelHandle>();
    // Each start replaces the cancel handle, so a later Stop reaches this attempt's process.
    cancel_ = handle;
    configPath_ = configPath;

    if (exe.empty()) {
        handle->trigger();
        removeConfig();
        return std::unexpected(Error::wrap(kLaunchError, Error(options_.executableName + kNoCore)).withKind("core-missing"));
    }
    if (auto trusted = platform::trustedExecutable(exe); !trusted) {
        handle->trigger();
        removeConfig();
        return std::unexpected(Error::wrap(kLaunchError, trusted.error()).withKind("core-missing"));
    }
    auto child = platform::launch({.program = platform::pathFromUtf8(exe), .args = {"run", "-c", configPath}});
    if (!child) {
        handle->trigger();
        removeConfig();  // it holds the tunnel password
        return std::unexpected(Error::wrap(kLaunchError, child.error()).withKind("core-missing"));
    }
    // Attached before the run is published, so a trigger from Stop kills this process.
    handle->attach(*child);
    auto run = std::make_shared<Run>();
    run->id = nextRunId_++;
    run->process = *child;
    auto out = run->process->takeStdout();
    auto err = run->process->takeStderr();
    // Only the streams actually obtained are counted, so WatchStart's wait for zero does not stall
    // on a missing pipe.
    run->openStreams = (out ? 1 : 0) + (err ? 1 : 0);

    cmd_ = run;
    // latest_ outlives cmd_: waitRun and Stop clear cmd_, but WatchStart and LastOutput still need
    // the ended run.
    latest_ = run;
    isRunning_ = true;
    startTime_ = now();
    appendLog(substitute(kStartLine, platform::localTimeOfDay()));  // before the pumps exist

    // The threads keep the manager alive; shared_from_this requires the manager to be owned by a
    // shared_ptr, as GetCoreManager makes it.
    auto self = shared_from_this();
    std::thread([self, run, s = std::move(out)]() mutable { self->streamLogs(std::move(s), run); }).detach();
    std::thread([self, run, s = std::move(err)]() mutable { self->streamLogs(std::move(s), run); }).detach();
    std::thread([self, run] { self->waitRun(run); }).detach();
    return {};
}

// Reads until read returns 0 or less. The tail keeps only its last kTailBytes: 4000 bytes plus a
// 200-byte chunk lose their first 104.
void CoreManager::streamLogs(std::unique_ptr<platform::OutputStream> stream, std::shared_ptr<Run> run) {
    if (!stream) return;
    std::string buffer(kChunkBytes, '\0');
    for (;;) {
        const auto n = stream->read(buffer.data(), buffer.size());
        if (n <= 0) break;
        std::string chunk(buffer.data(), static_cast<std::size_t>(n));
        {
            std::lock_guard lock(run->m);
            run->tail += chunk;
            if (run->tail.size() > kTailBytes) run->tail.erase(0, run->tail.size() - kTailBytes);
        }
        appendLog(std::move(chunk));
    }
    stream.reset();
    std::lock_guard lock(run->m);
    // The last pump to finish lets WatchStart stop waiting for late output.
    --run->openStreams;
    run->cv.notify_all();
}

void CoreManager::waitRun(std::shared_ptr<Run> run) {
    // Blocks until the process exits. The state is cleared only if this run is still current,
    // because a Stop and a new Start may already have replaced it.
    std::string how = run->process->wait();
    if (options_.afterExit) options_.afterExit();
    {
        std::lock_guard lock(mu_);
        if (cmd_ == run) {  // a later run may have taken its place already
            cmd_.reset();
            isRunning_ = false;
            removeConfig();  // ended on its own: its configuration goes with it
        }
    }
    appendLog(substitute(kStopLine, platform::localTimeOfDay()));
    std::lock_guard lock(run->m);
    // ended is set last, after the manager lock is released, and wakes WatchStart.
    run->ended = true;
    run->how = std::move(how);
    run->cv.notify_all();
}

// Triggers the cancel handle, then kills the process, deletes the configuration and starts a
// sweep. With nothing running it only clears the flag, and no sweep starts.
Result<void> CoreManager::Stop() {
    std::lock_guard lock(mu_);
    if (isRunning_ && cmd_) {
        if (cancel_) cancel_->trigger();
        cmd_->process->kill();
        isRunning_ = false;
        cmd_.reset();
        removeConfig();
        startSweep();
        return {};
    }
    isRunning_ = false;
    return {};
}

// Called under mu_. A failed removal is ignored, and the path is cleared, so a second call does
// nothing.
void CoreManager::removeConfig() {
    if (configPath_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(platform::pathFromUtf8(configPath_), ec);
    configPath_.clear();
}

// The count rises before the thread exists, so a Start right after this call already waits for it.
void CoreManager::startSweep() {
    {
        std::lock_guard sweeps(sweepMu_);
        ++sweepsInFlight_;
    }
    std::thread([self = shared_from_this()] {
        self->KillOrphanProcesses();
        std::lock_guard sweeps(self->sweepMu_);
        --self->sweepsInFlight_;
        self->sweepDone_.notify_all();
    }).detach();
}

bool CoreManager::IsRunning() {
    std::lock_guard lock(mu_);
    return isRunning_;
}

std::int64_t CoreManager::GetUptimeSeconds() {
    std::lock_guard lock(mu_);
    if (!isRunning_) return 0;
    // Whole seconds since the start; 0 when nothing runs.
    return std::chrono::duration_cast<std::chrono::seconds>(now() - startTime_).count();
}

std::uint64_t CoreManager::RunId() {
    std::lock_guard lock(mu_);
    // 0 when nothing runs.
    return isRunning_ && cmd_ ? cmd_->id : 0;
}

// nullopt when there is no run or it is still running after `window`. Once it has ended, the pumps
// get up to a second more, and the error reads how + ": " + last line, for example "H: L", or just
// how when there was no output.
std::optional<Error> CoreManager::WatchStart(std::chrono::milliseconds window) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        run = latest_;
    }
    if (!run) return std::nullopt;
    std::unique_lock lock(run->m);
    if (!run->cv.wait_for(lock, window, [&] { return run->ended; })) return std::nullopt;
    // The pipes close with the process; give the pumps a moment for its last words.
    run->cv.wait_for(lock, std::chrono::seconds(1), [&] { return run->openStreams == 0; });
    const std::string last = lastLine(run->tail);
    return Error(last.empty() ? run->how : run->how + ": " + last);
}

// The tail is copied under the run's lock and formatted outside it.
std::string CoreManager::LastOutput(std::size_t lines) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mu_);
        run = latest_;
    }
    if (!run) return {};
    std::string tail;
    {
        std::lock_guard lock(run->m);
        tail = run->tail;
    }
    return lastLines(tail, lines);
}

// Beyond kLogEntries the oldest entries are dropped.
void LogRing::append(std::string text) {
    std::lock_guard lock(logMu_);
    entries_.push_back(std::move(text));
    while (entries_.size() > kLogEntries) entries_.pop_front();
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock(logMu_);
    return {entries_.begin(), entries_.end()};
}

void CoreManager::appendLog(std::string text) { recentLogs_.append(std::move(text)); }

std::vector<std::string> CoreManager::GetLogs() { return recentLogs_.snapshot(); }

namespace {
struct Global {
    std::once_flag once;
    std::mutex mu;
    std::shared_ptr<CoreManager> ready;
};
// `ready` is guarded by mu, so ExistingCoreManager can read it without starting the creation.
Global& global() {
    static Global* g = new Global;  // lives as long as the process
    return *g;
}
}  // namespace

std::shared_ptr<CoreManager> GetCoreManager() {
    Global& g = global();
    // The first caller builds the manager and any other caller waits for it. When a private folder
    // cannot be made, binDir is cleared: extraction then fails, that error is ignored, and the
    // core is looked up only beside the program. Orphan cores are swept once at creation.
    std::call_once(g.once, [&] {
        CoreOptions options;
        options.binDir = binariesFolder();
        // Private whatever the umask: a core planted here by another user would be run.
        if (!options.binDir.empty()) {
            if (!platform::makePrivateFolder(options.binDir.parent_path()) || !platform::makePrivateFolder(options.binDir))
                options.binDir.clear();
        }
        auto manager = std::make_shared<CoreManager>(std::move(options));
        (void)manager->ExtractBinaries();
        manager->KillOrphanProcesses();
        std::lock_guard lock(g.mu);
        g.ready = std::move(manager);
    });
    std::lock_guard lock(g.mu);
    return g.ready;
}

// Null until GetCoreManager has finished building the manager.
std::shared_ptr<CoreManager> ExistingCoreManager() {
    Global& g = global();
    std::lock_guard lock(g.mu);
    return g.ready;
}

}  // namespace zelnor::core
