/*
 * Checks platform::runTool on Linux, which runs a tool under a time limit and returns either its
 * output or an error whose message the tests compare. Helpers make a temp folder with a random
 * name, read a pid that a shell wrote to a file, and use /proc to tell whether a process has
 * ended. The tests cover ordinary outcomes, killing a tool past its limit along with the child it
 * started, returning at the tool's exit while a child still holds the output, and a PATH search
 * that skips empty, "." and relative entries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/tool.h"

using namespace zelnor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path freshDir() {
    std::random_device rd;
    auto dir = fs::temp_directory_path() / ("zelnor-tool-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// A missing file, or text that is not a number, leaves pid at 0, which the callers reject with
// ASSERT_GT.
int readPid(const fs::path& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// Gone, or a zombie left to a parent that does not reap.
bool processEnded(int pid) {
    // The line reads "pid (name) state ...", and the name may hold spaces or ')', so the state is
    // taken two characters after the last ')'. In "1234 (sleep) Z 1" that character is 'Z'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No stat file means the pid is gone.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

TEST(RunTool, OutcomesOfShortTools) {
    struct Case {
        std::vector<std::string> argv;
        bool ok;
        std::vector<std::string> expected;  // pieces of the output or of the error message
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2"}, true, {"out\n", "err\n"}},
        {{"cat"}, true, {}},  // standard input is the null device: no hang, no output
        {{"sh", "-c", "echo boom >&2; exit 3"}, false, {"sh: exited with status 3", "boom"}},
        {{"sh", "-c", "kill -9 $$"}, false, {"sh: ended by signal 9"}},
        {{"zelnor-no-such-tool"}, false, {"zelnor-no-such-tool: not found"}},
        {{}, false, {"no tool given"}},
    };
    for (const auto& c : cases) {
        auto r = platform::runTool(c.argv, 10s);
        const std::string what = c.argv.empty() ? "(empty)" : c.argv.back();
        ASSERT_EQ(r.has_value(), c.ok) << what << ": " << (r ? *r : r.error().message());
        const std::string text = r ? *r : r.error().message();
        // Only a success with no expected pieces, such as cat reading the null device, must print
        // nothing at all.
        if (c.ok && c.expected.empty()) {
            EXPECT_EQ(text, "") << what;
        }
        // Both "out\n" and "err\n" must be found, so the text holds what the tool wrote to either
        // stream.
        for (const auto& piece : c.expected) EXPECT_NE(text.find(piece), std::string::npos) << what << ": " << text;
    }
}

TEST(RunTool, ToolPastItsLimitIsKilledWithWhatItStarted) {
    const auto dir = freshDir();
    const auto self = dir / "self", child = dir / "child";
    // The shell writes its own pid and the pid of a background sleep, then waits, so only the 300
    // ms limit ends it.
    auto r = platform::runTool(
        {"sh", "-c", "echo $$ > '" + self.string() + "'; sleep 30 & echo $! > '" + child.string() + "'; wait"}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sh: no answer within 300 ms; stopped");
    const int selfPid = readPid(self), childPid = readPid(child);
    ASSERT_GT(selfPid, 0);
    ASSERT_GT(childPid, 0);
    // With /proc/<pid> gone, the shell was both killed and reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(selfPid)));  // killed and reaped
    // The orphaned sleep ends on its own schedule or stays a zombie, so it gets up to 100 × 10 ms.
    for (int i = 0; i < 100 && !processEnded(childPid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processEnded(childPid));
    fs::remove_all(dir);
}

TEST(RunTool, ExitCountsEvenWhenSomethingItStartedHoldsTheOutput) {
    const auto dir = freshDir();
    const auto child = dir / "child";
    // Waiting for the end of the output would run into the limit and fail.
    auto r = platform::runTool({"sh", "-c", "sleep 30 & echo $! > '" + child.string() + "'; echo done"}, 5s);
    // The background sleep keeps the output open for 30 s. It is killed before the assertions so
    // that a failing assertion does not leave it running.
    if (int pid = readPid(child); pid > 0) ::kill(pid, SIGKILL);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "done\n");
    fs::remove_all(dir);
}

// A tool planted in the working folder (which may be anyone's: a download folder, a shared
// one) never runs through an empty or relative PATH entry; the real one still does.
TEST(RunTool, NeverRunsAToolPlantedInTheWorkingFolder) {
    const fs::path dir = freshDir();
    const fs::path marker = dir / "planted-ran";
    // Both the working folder and rel/dir get a planted tool and a planted sh, and each of them
    // writes the marker file when run.
    for (const fs::path& folder : {dir, dir / "rel" / "dir"}) {
        fs::create_directories(folder);
        for (const char* name : {"zelnor-planted-tool", "sh"}) {
            std::ofstream(folder / name) << "#!/bin/sh\necho planted >" << marker.string() << "\necho planted\n";
            fs::permissions(folder / name, fs::perms::owner_all);
        }
    }
    const fs::path before = fs::current_path();
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Inside dir, the entries "", "." and "rel/dir" all point at planted folders.
    fs::current_path(dir);
    for (const std::string path : {":/usr/bin:/bin", "/usr/bin::/bin", "/usr/bin:/bin:", ".:/usr/bin:/bin",
                                   "rel/dir:/usr/bin:/bin", "", "."}) {
        ::setenv("PATH", path.c_str(), 1);
        auto planted = platform::runTool({"zelnor-planted-tool"}, 10s);
        EXPECT_FALSE(planted) << "PATH=" << path;
        if (!planted) EXPECT_EQ(planted.error().message(), "zelnor-planted-tool: not found") << "PATH=" << path;
        auto real = platform::runTool({"sh", "-c", "echo real"}, 10s);
        // Only a PATH holding /bin can reach the real sh. With "" or "." the only sh is a planted
        // one, so the run must fail.
        if (path.find("/bin") != std::string::npos) {
            ASSERT_TRUE(real) << "PATH=" << path << ": " << real.error().message();
            EXPECT_EQ(*real, "real\n") << "PATH=" << path;
        } else {
            EXPECT_FALSE(real) << "PATH=" << path;
        }
        // No marker shows that no planted script ran, not even in place of sh.
        EXPECT_FALSE(fs::exists(marker)) << "the planted tool ran with PATH=" << path;
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::current_path(before);
    fs::remove_all(dir);
}
