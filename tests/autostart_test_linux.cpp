/*
 * Tests the Linux autostart, which is a desktop-entry file under the XDG config directory.
 * `desktopExecArgument` quotes the executable for the Exec line, and `autostartEntryPath` resolves
 * the file location from `XDG_CONFIG_HOME` or `HOME`. `SetAutostartEntry` writes or removes the
 * file. `IsAutostartEntryEnabled` requires the file to exist and ignores a `Hidden=true` that sits
 * outside the Desktop Entry group. Instead of comparing exact text, the helpers parse the Exec
 * line back the way a launcher would, and `TempDir` keeps every write inside a temporary tree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/paths.h"
#include "settings/autostart.h"
#include "test_env.h"

using namespace zelnor;
namespace fs = std::filesystem;

namespace {

settings::ExecutablePath exeAt(fs::path p) {
    return [p] { return Result<fs::path>(p); };
}

// Undoes a desktop entry's Exec value the way a launcher reads it: string-value escapes,
// then the quoting, then the %% field code. Returns the arguments.
std::vector<std::string> parseExec(const std::string& value) {
    // First pass undoes string escapes: `\s` becomes a space, an unknown escape keeps its
    // character, and a trailing lone backslash stays as it is.
    std::string s;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            s += value[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, any = false;
    // Second pass splits on unquoted spaces. `any` records that an argument has begun, so `""`
    // yields an empty argument while a run of spaces yields none.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            // Inside quotes only the sequences for `"`, backquote, `$` and backslash are escapes;
            // any other backslash stays literal.
            if (c == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
                cur += s[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any) args.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) args.push_back(cur);
    // Third pass turns `%%` into `%`, so `e%%f` becomes `e%f`.
    for (auto& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = out;
    }
    return args;
}

// Returns the value of the first line starting with `Exec=` in any group, or an empty string when
// no such line exists or the file cannot be read.
std::string execLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return {};
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        // Two random draws in the directory name keep concurrent runs from sharing a directory.
        path = fs::temp_directory_path() / ("zelnor-autostart-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    // Removes the whole tree, including any files the code under test wrote there.
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(AutoStartEntry, ExecQuotesAnyPathSoItReadsBackWhole) {
    // The paths cover a space, the characters quoting treats specially, a tab and a newline, and
    // non-ASCII names.
    const std::string paths[] = {
        "/opt/Zelnor Client/zelnor",
        "/home/u/a\"b$c`d\\e%f/zelnor",
        "/home/u/tab\there/new\nline/zelnor",
        "/home/کاربر/برنامه‌ها/zelnor",
    };
    for (const auto& p : paths) {
        const std::string exec = settings::desktopExecArgument(p) + " --minimized";
        EXPECT_EQ(exec.front(), '"') << exec;
        // `execLine` reads line by line, so a raw newline in the value would cut the Exec line
        // short.
        EXPECT_EQ(exec.find('\n'), std::string::npos) << exec;
        EXPECT_EQ(parseExec(exec), (std::vector<std::string>{p, "--minimized"})) << exec;
    }
}

TEST(AutoStartEntry, EntryFileRoundTripUnderXdgConfigHome) {
    TempDir home, config;
    // `HOME` points into a temporary directory, so the fallback path is predictable and any write
    // stays there.
    testenv::EnvVar homeVar("HOME", home.path);
    const fs::path file = config.path / "autostart" / "zelnor.desktop";
    {
        testenv::EnvVar configVar("XDG_CONFIG_HOME", config.path);
        ASSERT_EQ(settings::autostartEntryPath().value(), file);
    }
    {
        testenv::EnvVar configVar("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
        EXPECT_EQ(settings::autostartEntryPath().value(), home.path / ".config" / "autostart" / "zelnor.desktop");
    }
    {
        testenv::EnvVar configVar("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(settings::autostartEntryPath().value(), home.path / ".config" / "autostart" / "zelnor.desktop");
    }

    const fs::path exe = "/opt/Zelnor Client/zelnor";
    EXPECT_FALSE(settings::IsAutostartEntryEnabled(file));
    ASSERT_TRUE(settings::SetAutostartEntry(file, false, exeAt(exe)));  // nothing there: no error
    ASSERT_TRUE(settings::SetAutostartEntry(file, true, exeAt(exe)));
    EXPECT_TRUE(settings::IsAutostartEntryEnabled(file));
    EXPECT_EQ(parseExec(execLine(file)), (std::vector<std::string>{exe.string(), "--minimized"}));
    // Enabling leaves exactly one entry in the autostart directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    {
        // Spaces around `=` must still be read as `Hidden=true`.
        std::ofstream out(file, std::ios::app);
        out << "Hidden = true\n";
    }
    EXPECT_FALSE(settings::IsAutostartEntryEnabled(file));  // switched off by the desktop's own settings
    {
        std::ofstream out(file);
        out << "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n";
    }
    EXPECT_TRUE(settings::IsAutostartEntryEnabled(file));  // Hidden of another group does not count
    ASSERT_TRUE(settings::SetAutostartEntry(file, true, exeAt(exe)));  // replaces whatever was there
    EXPECT_EQ(parseExec(execLine(file)), (std::vector<std::string>{exe.string(), "--minimized"}));

    ASSERT_TRUE(settings::SetAutostartEntry(file, false, exeAt(exe)));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(settings::IsAutostartEntryEnabled(file));

    // A failing executable source returns its own message and creates no file.
    auto r = settings::SetAutostartEntry(file, true, [] { return Result<fs::path>(fail("no path")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no path");
    EXPECT_FALSE(fs::exists(file));
}

TEST(AutoStartEntry, ThisSystemUsesTheEntryForThisExecutable) {
    TempDir config;
    // Redirecting the config directory lets the real executable path and platform dispatch run
    // while only touching the temporary directory.
    testenv::EnvVar configVar("XDG_CONFIG_HOME", config.path);
    const fs::path file = config.path / "autostart" / "zelnor.desktop";
    ASSERT_TRUE(settings::SetAutoStart(true));
    EXPECT_TRUE(settings::IsAutoStartEnabled());
    EXPECT_EQ(parseExec(execLine(file)), (std::vector<std::string>{platform::executablePath()->string(), "--minimized"}));
    ASSERT_TRUE(settings::SetAutoStart(false));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(settings::IsAutoStartEnabled());
}
