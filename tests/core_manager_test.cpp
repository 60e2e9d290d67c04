/*
 * Tests core::LogRing and core::CoreManager: starting and stopping the core program, keeping its
 * output in a bounded log, noticing a run that ends by itself, keeping a late waiter of one run
 * away from the next, ordering Start after a pending sweep, uptime on an injected clock, and where
 * the core is looked for and packaged files are written. The fixture places a core in a temporary
 * bin folder, writes a valid configuration and counts sweeps through a shared counter. Tests pick
 * the core's behaviour through FAKE_SING_BOX_MODE. Log entries are matched against format texts
 * whose "[%s] " prefix stands for a time of day.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>

#include "core/manager.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

// Expected message formats, compared whole. In the start and stop texts %s is a time stamp checked
// by isStamped; in kWriteFileError it is a file name, and only the part before it is used, as a
// prefix.
const std::string kStartText = "[%s] هسته تانل Sing-box با موفقیت فعال گردید.";
const std::string kStopText = "[%s] تانل با موفقیت متوقف شد.";
const std::string kLaunchError = "خطا در اجرای باینری Sing-box: ";
const std::string kAlreadyRunning = "هسته تانل در حال حاضر فعال است";
const std::string kWriteFileError = "خطا در نوشتن فایل %s";

// "[%s] text" with %s a local time of day.
bool isStamped(const std::string& entry, const std::string& format) {
    // Anchored at the start, it accepts only 00:00:00 through 23:59:59 followed by a space;
    // "[24:00:00] x" fails because a leading 2 allows only 0 to 3 next.
    static const std::regex stamp(R"(^\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] )");
    std::smatch m;
    // The entry's remainder after the stamp gets "[%s] " put back in front and must equal the
    // format exactly, so "[09:15:02] text" matches "[%s] text", but "[09:15:02] text!" does not.
    return std::regex_search(entry, m, stamp) && "[%s] " + entry.substr(m.length()) == format;
}

// Lets a test check that a start or stop line was written exactly once, wherever it sits among the
// output lines.
std::size_t countStamped(const std::vector<std::string>& logs, const std::string& format) {
    return std::count_if(logs.begin(), logs.end(), [&](const auto& e) { return isStamped(e, format); });
}

// A one-shot gate that a background task can wait at.
class Gate {
public:
    // The flag is set under the lock before notifying, so a waiter cannot check it and then miss
    // the wakeup; the gate never closes again, so later waits return at once.
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(m_);
        // The predicate covers spurious wakeups and an open() that came before wait().
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Each test gets its own temporary folder, core and configuration, and TearDown stops whichever
// manager is still held so no core outlives the test.
class CoreManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        placeCore(bin, "sing-box");
        writeFile(config, validConfig());
        options.binDir = bin;
        options.executableName = "sing-box";
        // The lambda captures a copy of the shared counter, not the fixture, so a sweep finishing
        // on a background task after the test still has a live counter to increment; tests that
        // replace options.sweep drop this counting.
        options.sweep = [n = sweeps] { ++*n; };
    }
    void TearDown() override {
        if (manager) (void)manager->Stop();
    }
    // Each call replaces the held manager, so TearDown stops only the last one made.
    std::shared_ptr<core::CoreManager> make() {
        manager = std::make_shared<core::CoreManager>(options);
        return manager;
    }

    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path config = dir / "config.json";
    core::CoreOptions options;
    // Shared with the background tasks, which may outlive the test.
    std::shared_ptr<std::atomic<int>> sweeps = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<core::CoreManager> manager;
};

}  // namespace

// After 150 appends the ring keeps the newest 100: 150 - 100 + 1 = 51 is the oldest kept. Clearing
// the returned vector leaves the ring's size at 100, so snapshot hands out a copy.
TEST(LogRing, KeepsTheNewest100InOrderAndHandsOutCopies) {
    core::LogRing ring;
    EXPECT_TRUE(ring.snapshot().empty());
    for (int i = 1; i <= 150; ++i) ring.append(std::to_string(i));
    auto logs = ring.snapshot();
    ASSERT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs.front(), "51");
    EXPECT_EQ(logs.back(), "150");
    logs.clear();
    EXPECT_EQ(ring.snapshot().size(), 100u);
}

TEST_F(CoreManagerTest, StartCollectsOutputAfterTheStartLineAndStopEndsTheRun) {
    auto m = make();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    EXPECT_TRUE(m->IsRunning());
    // The start line, then a line from each stream, in whichever order they arrive.
    std::vector<std::string> logs;
    std::string output;
    EXPECT_TRUE(eventually([&] {
        logs = m->GetLogs();
        output.clear();
        // Index 0 is skipped because the stamped start line comes first; the output lines after it
        // are joined so either stream's line can be found in either order.
        for (std::size_t i = 1; i < logs.size(); ++i) output += logs[i];
        return output.find("inbound/tun[tun-in]: started") != std::string::npos &&  // standard error
               output.find("sing-box started") != std::string::npos;               // standard output
    })) << output;
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(isStamped(logs[0], kStartText)) << logs[0];

    // A second start is refused and launches nothing.
    auto again = m->Start(config.string());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), kAlreadyRunning);
    // A refusal has no cause, unlike a launch failure, which carries one.
    EXPECT_EQ(again.error().cause(), nullptr);
    EXPECT_TRUE(m->IsRunning());

    ASSERT_TRUE(m->Stop().has_value());
    EXPECT_FALSE(m->IsRunning());
    EXPECT_EQ(m->GetUptimeSeconds(), 0);
    // Stop deletes the configuration file and runs one sweep, which can finish after Stop returns,
    // hence the eventual checks.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(eventually([&] { return *sweeps == 1; }));
    EXPECT_TRUE(eventually([&] { return countStamped(m->GetLogs(), kStopText) == 1; }));

    // Stopping with nothing running: success, no sweep, no file touched.
    writeFile(config, validConfig());
    ASSERT_TRUE(m->Stop().has_value());
    ASSERT_TRUE(m->Stop().has_value());
    // Gives a wrongly started background sweep time to show in the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*sweeps, 1);
    EXPECT_TRUE(fs::exists(config));
}

TEST_F(CoreManagerTest, ACoreThatCannotBeLaunchedLeavesNoTrace) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& bin);
        const char* executable;
    };
    // One name that is found nowhere, and one file present in bin without execute permission
    // (owner read and write only).
    const Case cases[] = {
        {"missing everywhere", [](const fs::path&) {}, "zelnor-no-such-core"},
        {"not executable",
         [](const fs::path& bin) {
             writeFile(bin / "plain", "not a program");
             fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
         },
         "plain"},
    };
    for (const Case& c : cases) {
        // The cases share bin, so each only adds its own file there.
        c.prepare(bin);
        writeFile(config, validConfig());
        options.executableName = c.executable;
        auto m = make();
        auto r = m->Start(config.string());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(kLaunchError)) << r.error().message();
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_FALSE(m->IsRunning());
        EXPECT_EQ(m->GetUptimeSeconds(), 0);
        // A failed launch writes no log line and removes the configuration.
        EXPECT_TRUE(m->GetLogs().empty()) << c.name;
        EXPECT_FALSE(fs::exists(config)) << c.name;  // it holds the tunnel password
    }
}

TEST_F(CoreManagerTest, ACoreThatEndsByItselfIsNoticedAndItsConfigurationGoesWithIt) {
    // Crash mode: the core ends on its own. Afterwards the uptime and RunId are 0, one stop line
    // is written and the file is gone, but no sweep runs, unlike after Stop.
    ScopedEnv mode("FAKE_SING_BOX_MODE", "crash");
    auto m = make();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    ASSERT_TRUE(eventually([&] { return !m->IsRunning(); }));
    EXPECT_EQ(m->GetUptimeSeconds(), 0);
    EXPECT_EQ(m->RunId(), 0u);
    EXPECT_TRUE(eventually([&] { return countStamped(m->GetLogs(), kStopText) == 1; }));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(*sweeps, 0);
}

TEST_F(CoreManagerTest, WatchStartExplainsAnEarlyEndWithTheCoresLastOutput) {
    struct Case {
        const char* mode;
        std::string document;
        std::vector<std::string> expected;  // empty: the run survives the watch
    };
    // An unknown "auth" field on the first outbound makes the core's decoding of the configuration
    // fail.
    auto withAuth = json::Value::parse(validConfig());
    withAuth["outbounds"][0]["auth"] = "secret";
    // An empty mode with a valid file survives; "exit" ends with status 1; the "auth" file fails
    // to decode; "crash" ends with the abort text from kAbortedAs. Each expected part must appear
    // in the message.
    const Case cases[] = {
        {"", validConfig(), {}},
        {"exit", validConfig(), {"exit status 1: FATAL[0000] start service: ", "operation not permitted"}},
        {"", withAuth.dump(2), {"exit status 1: FATAL[0000] decode config at ", "unknown field \"auth\""}},
        {"crash", validConfig(), {kAbortedAs + ": INFO[0000] "}},
    };
    for (const Case& c : cases) {
        ScopedEnv mode("FAKE_SING_BOX_MODE", c.mode);
        writeFile(config, c.document);
        auto m = make();
        ASSERT_TRUE(m->Start(config.string()).has_value());
        // A run that must end is waited for as long as a busy machine needs (the watch returns
        // at its end); one that survives is watched for a short while.
        auto ended = m->WatchStart(c.expected.empty() ? 300ms : 30000ms);
        if (c.expected.empty()) {
            EXPECT_FALSE(ended.has_value()) << ended->message();
            EXPECT_TRUE(m->IsRunning());
        } else {
            ASSERT_TRUE(ended.has_value()) << c.mode;
            for (const auto& part : c.expected) EXPECT_NE(ended->message().find(part), std::string::npos) << ended->message();
            // The core's last output is folded into a message of one line.
            EXPECT_EQ(ended->message().find('\n'), std::string::npos);
            EXPECT_FALSE(m->IsRunning());
        }
        (void)m->Stop();
    }
}

TEST_F(CoreManagerTest, AFloodOfOutputNeverBlocksTheCoreAndTheRingStaysBounded) {
    // 4 MiB on each stream, far beyond a pipe's buffer: the core finishes only if both pumps keep reading.
    ScopedEnv mode("FAKE_SING_BOX_MODE", "flood");
    // 4 << 20 = 4194304 bytes per stream.
    ScopedEnv bytes("FAKE_SING_BOX_FLOOD_BYTES", std::to_string(4 << 20));
    auto m = make();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    ASSERT_TRUE(eventually([&] { return !m->IsRunning(); }, 60s));
    ASSERT_TRUE(eventually([&] { return countStamped(m->GetLogs(), kStopText) == 1; }));
    auto logs = m->GetLogs();
    // The ring ends full at kLogEntries, and no entry exceeds kChunkBytes, so long output is split
    // into pieces.
    EXPECT_EQ(logs.size(), core::kLogEntries);
    for (const auto& e : logs) EXPECT_LE(e.size(), core::kChunkBytes);
}

TEST_F(CoreManagerTest, TheWaiterOfAStoppedRunLeavesTheNextRunAlone) {
    // Hold the first run's waiter between the end of its process and its state update
    // until the next run has started: the order that a slow waiter produces.
    auto gate = std::make_shared<Gate>();
    // Only the first afterExit call blocks at the gate; the counter is shared so every copy of the
    // lambda counts the same exits.
    options.afterExit = [gate, exits = std::make_shared<std::atomic<int>>(0)] {
        if ((*exits)++ == 0) gate->wait();
    };
    auto m = make();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    const auto first = m->RunId();
    // Stop returns while the first run's waiter is still held, so the second Start runs before
    // that waiter updates any state.
    ASSERT_TRUE(m->Stop().has_value());
    writeFile(config, validConfig());
    ASSERT_TRUE(m->Start(config.string()).has_value());
    const auto second = m->RunId();
    // Each run gets its own id, which tells the late waiter its run is no longer current.
    EXPECT_NE(first, second);

    // Releasing the first waiter writes its one stop line but leaves the second run's state, id
    // and process untouched.
    gate->open();
    ASSERT_TRUE(eventually([&] { return countStamped(m->GetLogs(), kStopText) == 1; }));
    EXPECT_TRUE(m->IsRunning());
    EXPECT_EQ(m->RunId(), second);
    EXPECT_FALSE(m->WatchStart(100ms).has_value());  // its process is alive
}

TEST_F(CoreManagerTest, StopAndStartInQuickSuccessionKeepOneLiveRun) {
    auto m = make();
    constexpr int kRounds = 15;
    for (int i = 0; i < kRounds; ++i) {
        // Start and Stop remove the file, so it is rewritten each round.
        writeFile(config, validConfig());
        ASSERT_TRUE(m->Start(config.string()).has_value()) << i;
        ASSERT_TRUE(m->Stop().has_value());
    }
    writeFile(config, validConfig());
    ASSERT_TRUE(m->Start(config.string()).has_value());
    // 15 stops and 16 starts: the last Start has no Stop yet.
    ASSERT_TRUE(eventually([&] { return countStamped(m->GetLogs(), kStopText) == kRounds; }));
    EXPECT_TRUE(m->IsRunning());
    EXPECT_EQ(countStamped(m->GetLogs(), kStartText), kRounds + 1u);
}

TEST_F(CoreManagerTest, StartWaitsForASweepStillInFlight) {
    struct Shared {
        Gate gate;
        std::mutex m;
        std::vector<std::string> order;
        void note(std::string what) {
            std::lock_guard l(m);
            order.push_back(std::move(what));
        }
    };
    auto shared = std::make_shared<Shared>();
    // Every sweep blocks at the gate until the test opens it.
    options.sweep = [shared] {
        shared->gate.wait();
        shared->note("sweep finished");
    };
    auto m = make();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    // Stop returns without waiting for its sweep.
    ASSERT_TRUE(m->Stop().has_value());  // its sweep now hangs at the gate
    writeFile(config, validConfig());
    std::thread starter([&] {
        EXPECT_TRUE(m->Start(config.string()).has_value());
        shared->note("start returned");
    });
    // Gives the second Start time to return early if it did not wait for the sweep.
    std::this_thread::sleep_for(200ms);
    shared->gate.open();
    starter.join();
    std::lock_guard l(shared->m);
    // The order proves Start returned only after the pending sweep finished.
    EXPECT_EQ(shared->order, (std::vector<std::string>{"sweep finished", "start returned"}));
    EXPECT_TRUE(m->IsRunning());
}

TEST_F(CoreManagerTest, UptimeIsWholeSecondsOnTheInjectedClock) {
    // The clock starts well after its epoch, so an uptime of 0 cannot come from a zero time point.
    std::atomic<core::Clock::time_point> now{core::Clock::time_point{} + 1000h};
    options.now = [&] { return now.load(); };
    auto m = make();
    EXPECT_EQ(m->GetUptimeSeconds(), 0);
    const auto start = now.load();
    ASSERT_TRUE(m->Start(config.string()).has_value());
    const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
        {0ns, 0}, {999ms, 0}, {1s, 1}, {59900ms, 59}, {60s, 60}, {3h + 59999ms, 10859}};
    for (const auto& [elapsed, seconds] : cases) {
        now = start + elapsed;
        EXPECT_EQ(m->GetUptimeSeconds(), seconds) << elapsed.count();
    }
    ASSERT_TRUE(m->Stop().has_value());
    EXPECT_EQ(m->GetUptimeSeconds(), 0);
}

TEST(CoreBinaries, BinariesFolderFollowsLocalAppDataElseThePerUserDataFolder) {
    const fs::path root = kPosixModes ? "/data" : "C:/data";
    // APPDATA is unset so it cannot take part in the choice.
    ScopedEnv appdata("APPDATA", std::nullopt);
    {
        ScopedEnv local("LOCALAPPDATA", (root / "local").string());
        // An absolute LOCALAPPDATA gives <LOCALAPPDATA>/Zelnor/bin.
        EXPECT_EQ(core::binariesFolder(), root / "local" / "Zelnor" / "bin");
    }
    // An empty or relative LOCALAPPDATA is ignored; POSIX falls back to XDG_DATA_HOME, Windows to
    // platform::userDataBase().
    for (const char* local : {"", "data/local"}) {  // none, or relative: the folder we run the core from
        ScopedEnv localEnv("LOCALAPPDATA", local);  // must not move with the working folder
        ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
        // Windows has no XDG folders: the known Local AppData folder takes their place.
        const fs::path got = core::binariesFolder();
        EXPECT_EQ(got, kPosixModes ? root / "xdg" / "Zelnor" / "bin" : platform::userDataBase() / "Zelnor" / "bin")
            << local;
        EXPECT_TRUE(got.is_absolute()) << local;
    }
    if (kPosixModes) {
        // A relative XDG variable is invalid by the XDG rules: the home folder's default instead.
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
        ScopedEnv home("HOME", "/data/home");
        ScopedEnv xdg("XDG_DATA_HOME", "data/xdg");
        EXPECT_EQ(core::binariesFolder(), fs::path("/data/home/.local/share/Zelnor/bin"));
        // A relative home as well: the account's home folder from the user database.
        ScopedEnv relativeHome("HOME", "home");
        EXPECT_TRUE(core::binariesFolder().is_absolute());
        EXPECT_TRUE(platform::homeDir().is_absolute());
        ScopedEnv tmp("TMPDIR", "tmp");
        EXPECT_EQ(platform::tempDir(), fs::path("/tmp"));
    }
}

TEST(CoreBinaries, TheCoreIsLookedForInTheBinariesFolderThenBesideTheClientOnly) {
    TempDir dir;
    core::CoreOptions options;
    options.binDir = dir / "bin";
    options.clientFolder = dir / "client";
    options.executableName = "sing-box";
    fs::create_directories(options.binDir);
    fs::create_directories(options.clientFolder);
    auto path = [&] { return core::CoreManager(options).GetSingboxPath(); };

    // Neither folder has it: empty. Only the client folder: that one. Both: the binaries folder
    // wins.
    EXPECT_EQ(path(), "");
    writeFile(options.clientFolder / "sing-box", "");
    EXPECT_EQ(path(), (options.clientFolder / "sing-box").string());
    writeFile(options.binDir / "sing-box", "");
    EXPECT_EQ(path(), (options.binDir / "sing-box").string());
}

TEST(CoreBinaries, PackagedFilesAreWrittenUnlessTheLengthAlreadyMatches) {
    TempDir dir;
    core::CoreOptions options;
    options.binDir = dir.path();
    options.packagedNames = {"sing-box", "wintun.dll"};
    options.packaged = [](const std::string& name) -> std::optional<std::string> {
        if (name == "sing-box") return "core";
        if (name == "wintun.dll") return "driver";
        return std::nullopt;
    };
    // "CORE" has the same 4 bytes' length as the packaged "core", so it stays; wintun.dll is
    // missing and gets "driver".
    writeFile(dir / "sing-box", "CORE");  // same length, other bytes: left alone
    core::CoreManager m(options);
    ASSERT_TRUE(m.ExtractBinaries().has_value());
    EXPECT_EQ(readFile(dir / "sing-box"), "CORE");
    EXPECT_EQ(readFile(dir / "wintun.dll"), "driver");
    if (kPosixModes) {
        // On POSIX, written files get mode 0755: owner everything, group and others read and
        // execute.
        EXPECT_EQ(fs::status(dir / "wintun.dll").permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
    }

    // A core that cannot be written: the error names the file, and the next name is not handled.
    fs::remove(dir / "sing-box");
    fs::remove(dir / "wintun.dll");
    // A non-empty directory at the core's name makes writing it fail.
    fs::create_directory(dir / "sing-box");
    writeFile(dir / "sing-box" / "keep", "x");
    auto r = m.ExtractBinaries();
    ASSERT_FALSE(r.has_value());
    // The message starts with the format's text before %s, then "sing-box: ".
    const std::string prefix = kWriteFileError.substr(0, kWriteFileError.find("%s")) + "sing-box: ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    // wintun.dll comes after sing-box in packagedNames and is not written: extraction stops at the
    // first failure.
    EXPECT_FALSE(fs::exists(dir / "wintun.dll"));
}

TEST(CoreBinaries, OurOwnCoresAreTheBinariesFoldersAndTheClientFoldersOnly) {
    struct Case {
        fs::path binDir, clientFolder;
        std::vector<fs::path> own;
    };
    const Case cases[] = {
        {"/u/Zelnor/bin", "/opt/zelnor", {"/u/Zelnor/bin/sing-box", "/opt/zelnor/sing-box"}},
        {"", "/opt/zelnor", {"/opt/zelnor/sing-box"}},  // no binaries folder: never a bare "sing-box"
    };
    for (const auto& c : cases) {
        core::CoreOptions options;
        options.binDir = c.binDir;
        options.clientFolder = c.clientFolder;
        options.executableName = "sing-box";
        // ownCorePaths lists the binaries folder's core, then the client folder's; an empty binDir
        // adds no entry.
        EXPECT_EQ(core::CoreManager(options).ownCorePaths(), c.own) << c.binDir;
    }
}

TEST(CoreBinaries, WithoutABinariesFolderNothingIsWrittenToTheWorkingFolder) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    core::CoreOptions options;
    options.clientFolder = dir / "client";
    options.executableName = "sing-box";
    options.packagedNames = {"sing-box"};
    options.packaged = [](const std::string&) -> std::optional<std::string> { return "core"; };
    core::CoreManager m(options);
    auto r = m.ExtractBinaries();
    // The working folder is restored before any ASSERT can return early and leave it changed.
    fs::current_path(before);
    ASSERT_FALSE(r.has_value());
    // Without binDir, ExtractBinaries fails naming no folder and writes nothing into the working
    // folder.
    EXPECT_NE(r.error().message().find("no folder"), std::string::npos) << r.error().message();
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(m.GetSingboxPath(), "");  // neither the working folder nor the search path
}

// A core found only through the search path is neither checked nor swept: it is never run.
TEST(CoreBinaries, ACoreOnlyOnTheSearchPathIsNotRun) {
    TempDir dir;
    // The name gets the platform's executable suffix so the search-path lookup could find it.
    const std::string name = "sing-box" + std::string(platform::executableSuffix());
    placeCore(dir / "on path", name);
    const char* oldPath = std::getenv("PATH");
    // The folder goes in front of PATH, joined with the platform's separator.
    ScopedEnv path("PATH", (dir / "on path").string() + (kPosixModes ? ":" : ";") + (oldPath ? oldPath : ""));
    // The core writes its id to this file if it runs, so the file's absence shows it never ran.
    ScopedEnv pidfile("FAKE_SING_BOX_PIDFILE", (dir / "pid").string());
    writeFile(dir / "config.json", validConfig());
    core::CoreOptions options;
    options.binDir = dir / "bin";
    options.clientFolder = dir / "client";
    options.sweep = [] {};
    auto m = std::make_shared<core::CoreManager>(options);
    auto r = m->Start((dir / "config.json").string());
    ASSERT_FALSE(r.has_value());
    // The kind "core-missing" tells a missing core apart from other launch errors.
    EXPECT_EQ(r.error().kind(), "core-missing");
    EXPECT_TRUE(r.error().message().starts_with(kLaunchError)) << r.error().message();
    EXPECT_FALSE(m->IsRunning());
    (void)m->Stop();
    EXPECT_FALSE(fs::exists(dir / "pid")) << "the core on the search path ran";
    EXPECT_FALSE(fs::exists(dir / "config.json"));  // it holds the tunnel password
}
