/*
 * Runs the built control binary through the shell and checks what it writes and how it exits.
 * Three tests feed `session` a prepared input file and compare one answer line per input line. One
 * test feeds `call` a table of arguments and checks exit status, output and the hint on standard
 * error. The namespace test keeps a session open through a FIFO inside `unshare`, stops it with
 * SIGTERM, and checks that the core process and the configuration file are gone. The small helpers
 * below probe for namespace support and split an output file into lines.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tunnel_test_support.h"

using namespace tunneltest;
using namespace zelnor;
using namespace std::chrono_literals;

// One application answers a series of calls, one line each, until the input ends.
TEST(ZelnorctlSession, AnswersEachLineAndEndsWithTheInput) {
    TempDir dir;
    // The input holds seven lines: a padded token, a stats query, a blank line, an unknown method,
    // an argument of the wrong type, an unclosed array, and a line ended by CRLF. Each one that is
    // not blank must get an answer.
    writeFile(dir / "in", "SetUserToken [\"  tok \"]\n"
                          "GetLiveStats []\n"
                          "\n"
                          "NoSuchMethod []\n"
                          "SetUserToken [1]\n"
                          "SetUserToken [\"a\"\n"
                          "DisconnectGame\r\n");
    const fs::path ctl = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnorctl";
    // Every path is single-quoted for the shell, and standard error goes into the same file. Any
    // diagnostic line would therefore break the count of answers below. Status 0 means the session
    // ends normally when its input runs out, even after error answers.
    const std::string command = "'" + ctl.string() + "' session < '" + (dir / "in").string() + "' > '" +
                                (dir / "out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir / "out");

    std::vector<std::string> lines;
    std::istringstream out(readFile(dir / "out"));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Seven input lines give six answers because the blank line gets none.
    ASSERT_EQ(lines.size(), 6u) << readFile(dir / "out");
    EXPECT_EQ(lines[0], "ok true");
    EXPECT_TRUE(lines[1].starts_with(R"(ok {"is_connected":false,)")) << lines[1];
    EXPECT_EQ(lines[2], "error unknown method \"NoSuchMethod\"");
    // A number where a string is expected is blamed on the first argument. The broken array on the
    // next line fails before any argument is looked at, so only the method prefix is fixed.
    EXPECT_TRUE(lines[3].starts_with("error SetUserToken: argument 1: ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("error SetUserToken: ")) << lines[4];
    // The CR before the newline must be dropped before the method lookup, or DisconnectGame would
    // count as an unknown method. The message is compared byte for byte, non-ASCII text included.
    EXPECT_EQ(lines[5], R"(ok {"message":"اتصال تانل با موفقیت قطع شد.","success":true})");
}

// Tokens and codes go on standard input ("-"), never on a command line that every local user
// can read: such a call is refused with the way to do it, and nothing runs.
TEST(ZelnorctlCall, TokensAndCodesOnlyOnStandardInput) {
    TempDir dir;
    const fs::path ctl = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnorctl";
    // `arguments` is pasted unquoted into the shell command, so its own single quotes keep each
    // JSON array as one word.
    struct Case {
        std::string arguments;  // after "call", as the shell reads them
        std::string input;
        int status;
        std::string out;  // how standard output begins
    };
    // Status 2 means refused before running, 0 means ran, and 1 means ran and failed. Inline
    // arguments for token and code methods are refused even when they are not valid JSON, so the
    // refusal comes before parsing. An inline KeptAccount with an empty string passes.
    const Case cases[] = {
        {"SetUserToken '[\"  tok  \"]'", "", 2, ""},
        {"Bootstrap '[\"tok\"]'", "", 2, ""},
        {"KeptAccount '[\"tok\"]'", "", 2, ""},
        {"VerifyOTP '[\"09121234567\",\"12345\"]'", "", 2, ""},
        {"SetUserToken '[7]'", "", 2, ""},
        {"SetUserToken 'not json'", "", 2, ""},
        {"SetUserToken -", "[\"  tok  \"]\n", 0, "true\n"},
        {"KeptAccount -", "[\"tok\"]", 0, "null\n"},
        {"KeptAccount '[\"\"]'", "", 0, "null\n"},      // no token in it
        {"GetLiveStats -", "[]", 0, "{\"is_connected\":false,"},
        {"SetUserToken -", "[\"a\"", 1, ""},            // a broken array is still an error
    };
    for (const auto& c : cases) {
        writeFile(dir / "in", c.input);
        const std::string command = "'" + ctl.string() + "' call " + c.arguments + " < '" + (dir / "in").string() +
                                    "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << c.arguments;
        EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.arguments << "\n" << readFile(dir / "err");
        // The hint is built from the method name alone, cut at the first space. For example,
        // "SetUserToken '[7]'" must produce a hint that contains "zelnorctl call SetUserToken -".
        if (c.status == 2) {
            EXPECT_EQ(readFile(dir / "out"), "") << c.arguments;
            EXPECT_NE(readFile(dir / "err").find("zelnorctl call " + c.arguments.substr(0, c.arguments.find(' ')) + " -"),
                      std::string::npos)
                << readFile(dir / "err");
            EXPECT_NE(readFile(dir / "err").find("session"), std::string::npos);
        } else if (c.status == 0) {
            EXPECT_TRUE(readFile(dir / "out").starts_with(c.out)) << c.arguments << ": " << readFile(dir / "out");
        }
    }
}

namespace {
// `-rn` also creates a user namespace, so it can work without privileges. Plain `-n` needs them.
// unshareCommand runs the same probe again so that it picks the variant that worked here.
bool namespacesWork() { return std::system("unshare -rn true >/dev/null 2>&1") == 0 || std::system("unshare -n true >/dev/null 2>&1") == 0; }
std::string unshareCommand() { return std::system("unshare -rn true >/dev/null 2>&1") == 0 ? "unshare -rn" : "unshare -n"; }

// std::getline also yields a final fragment that has no newline, so a half-written answer already
// counts while the polling loops below read the file.
std::vector<std::string> linesOf(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
}  // namespace

// In a network namespace of its own, with the stand-in creating a real TUN adapter: the
// session connects only once the adapter exists, shows the tunnel's state, and a SIGTERM runs
// the same shutdown as the end of its input: no core left, no configuration with the password.
TEST(ZelnorctlSession, ASignalEndsTheTunnelAndRemovesItsSecrets) {
    if (!namespacesWork()) GTEST_SKIP() << "no network namespaces here";
    TempDir dir;
    // The home directory name has a space and non-ASCII letters. Every path the session derives
    // from HOME has to survive both.
    const fs::path home = dir / "خانه کاربر";
    const fs::path runtime = dir / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // The runtime directory is made private to its owner (0700) before the session writes its
    // configuration there.
    fs::permissions(runtime, fs::perms::owner_all);
    // The core executable goes under the directory that LOCALAPPDATA points to below.
    placeCore(home / "local" / "Zelnor" / "bin", "sing-box");
    ScopedEnv h("HOME", home.string());
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv local("LOCALAPPDATA", (home / "local").string());
    // These variables make the launched core create a real adapter and write its pid to core.pid.
    // The test reads that file later to check that the core has ended.
    ScopedEnv tun("FAKE_SING_BOX_TUN", "create");
    ScopedEnv corePid("FAKE_SING_BOX_PIDFILE", (dir / "core.pid").string());
    // A FIFO instead of a file keeps the session's input open, so the session lives until it is
    // signalled or the writer closes.
    ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);

    const fs::path ctl = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnorctl";
    // Loopback is brought up inside the new namespace. The shell writes its own pid and then execs
    // the binary, so ctl.pid ends up holding the session's pid. The outer `exec` means the
    // launched process ends when the session does.
    const std::string inner = "ip link set lo up; echo $$ > '" + (dir / "ctl.pid").string() + "'; exec '" + ctl.string() + "' session";
    const std::string command = "exec " + unshareCommand() + " sh -c \"" + inner + "\" < '" + (dir / "in").string() + "' > '" +
                                (dir / "out").string() + "' 2>&1";
    auto shell = platform::launch({.program = "/bin/sh", .args = {"-c", command}});
    ASSERT_TRUE(shell.has_value());
    std::ofstream in(dir / "in");  // opens once the session reads
    in << R"(ConnectGame [1,"Game",["a.exe"],"",0,""])" << "\n" << std::flush;
    // The first answer comes only after the adapter exists, so this wait is longer than the
    // default.
    ASSERT_TRUE(eventually([&] { return linesOf(dir / "out").size() >= 1; }, 20s));
    in << "GetLiveStats []\n" << std::flush;
    ASSERT_TRUE(eventually([&] { return linesOf(dir / "out").size() >= 2; }));
    const auto lines = linesOf(dir / "out");
    ASSERT_TRUE(lines[0].starts_with("ok {")) << lines[0];
    EXPECT_NE(lines[0].find(R"("core_version":"1.13.2")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("tunnel_state":"connected")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("core_restarts":0)"), std::string::npos) << lines[1];

    pid_t ctlPid = 0, core = 0;
    std::ifstream(dir / "ctl.pid") >> ctlPid;
    std::ifstream(dir / "core.pid") >> core;
    ASSERT_GT(ctlPid, 0);
    ASSERT_GT(core, 0);
    // The configuration file name contains the session's pid, which is why the inner shell
    // recorded it.
    const fs::path config = runtime / ("zelnor_singbox_config-" + std::to_string(ctlPid) + ".json");
    EXPECT_TRUE(fs::exists(config));

    ASSERT_EQ(::kill(ctlPid, SIGTERM), 0);
    // 143 is 128 + 15. The session catches SIGTERM and exits with that status after its own
    // shutdown, instead of being killed by the signal.
    EXPECT_EQ((*shell)->wait(), "exit status 143");
    in.close();
    EXPECT_FALSE(fs::exists(config));
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_TRUE(eventually([&] { return ::kill(core, 0) != 0; })) << "the core outlived the session";
}

// Lines are capped and what is echoed back is quoted and cut.
TEST(ZelnorctlSession, LongLinesAndRawBytesNeverComeBackUnbounded) {
    TempDir dir;
    // 3u << 20 is 3 MiB of 'A', three times the 1048576-byte cap. The long line costs one error
    // line, and the session keeps reading after it.
    std::string input = std::string(3u << 20, 'A') + "\n";
    input += "Bad\x1b[31mName" + std::string(500, 'x') + " []\n";
    input += "GetLiveStats []\n";
    writeFile(dir / "in", input);
    const fs::path ctl = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnorctl";
    const std::string command = "'" + ctl.string() + "' session < '" + (dir / "in").string() + "' > '" +
                                (dir / "out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto lines = linesOf(dir / "out");
    // Three input lines, three answers: the oversized line does not spill into extra answers.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "error line longer than 1048576 bytes");
    EXPECT_EQ(lines[1], "error unknown method \"Bad\\u001b[31mName" + std::string(52, 'x') + "\"…");
    EXPECT_TRUE(lines[2].starts_with("ok {")) << lines[2];
}
