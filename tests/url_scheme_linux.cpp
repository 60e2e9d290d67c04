// The URL scheme on Linux: a desktop entry made the default handler of the scheme.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "account_support.h"
#include "platform/paths.h"
#include "protocol/registration.h"

using namespace zelnor;
using account_test::EnvVar;
using account_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so the checks below compare exact contents, trailing newlines
// included. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs an Exec line the way a desktop launcher does: the key file's string escapes,
// then the field codes (%% and %u), then the quoting rules.
std::vector<std::string> launchArguments(const fs::path& desktopFile, const std::string& url) {
    // Every early return frees what was allocated up to that point. A load failure is recorded as
    // a non-fatal test failure and yields no arguments, so the caller's comparison then fails as
    // well.
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    std::vector<std::string> out;
    if (!g_key_file_load_from_file(kf, desktopFile.c_str(), G_KEY_FILE_NONE, &err)) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
        g_key_file_free(kf);
        return out;
    }
    // The key file reader has already undone the key file's string escapes, so the loop below sees
    // the Exec value with the field codes still in it.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    std::string expanded;
    for (const char* p = exec; p && *p; ++p) {
        // "%%" is tested before "%u", so "%%u" turns into a literal "%u" and not into the link.
        // The extra ++p skips the second character of each two-character code.
        if (p[0] == '%' && p[1] == '%') {
            expanded += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 'u') {
            // The link is shell-quoted before it is spliced in, so its spaces, quotes and $ stay
            // inside one argument when the line is split below.
            gchar* q = g_shell_quote(url.c_str());
            expanded += q;
            g_free(q);
            ++p;
        } else {
            expanded += *p;
        }
    }
    gint argc = 0;
    gchar** argv = nullptr;
    // Splits the line by shell quoting rules. Example: Exec="/opt/My Apps/zelnor" %u gives
    // {"/opt/My Apps/zelnor", link}, because the quoted path stays one argument.
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, &err)) {
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        g_strfreev(argv);
    } else {
        ADD_FAILURE() << err->message << " in " << expanded;
        g_error_free(err);
    }
    g_free(exec);
    g_key_file_free(kf);
    return out;
}

}  // namespace

TEST(UrlScheme, DesktopEntryRunsThisExecutableWithTheLink) {
    TempDir t;
    // Both places lie inside the temporary folder, so registering never touches the user's own
    // desktop files.
    const protocol::DesktopPlaces places{t.path / "apps", t.path / "config" / "mimeapps.list"};
    ASSERT_TRUE(protocol::registerDesktopEntry(places, "/opt/zelnor/zelnor"));
    // The executable is written in double quotes with %u after it. The entry is hidden from menus
    // and declares only the scheme's handler type.
    EXPECT_EQ(slurp(places.applications / "zelnor.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zelnor\n"
              "Exec=\"/opt/zelnor/zelnor\" %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/zelnor;\n");
    EXPECT_EQ(slurp(places.mimeapps), "[Default Applications]\nx-scheme-handler/zelnor=zelnor.desktop\n");

    // The link holds a space, &, single quotes and $. If a launcher split or expanded it, the
    // arguments would not match.
    const std::string link = "zelnor://auth?token=a b&c='$x'";
    // Each path needs escaping at some level: a space, a double quote, $, a backtick, a backslash,
    // %, non-ASCII letters, single quotes, and a literal %u that must stay as text and not become
    // the link. Each registration rewrites the same zelnor.desktop.
    for (const std::string path : {"/opt/My Apps/zelnor", "/tmp/we\"ird/$HOME/`id`/back\\slash/100%/x",
                                   "/home/کاربر/zelnor", "/a/'quoted'/%u"}) {
        ASSERT_TRUE(protocol::registerDesktopEntry(places, path)) << path;
        EXPECT_EQ(launchArguments(places.applications / "zelnor.desktop", link), (std::vector<std::string>{path, link}));
    }
    // A newline, a tab or bytes that are not valid UTF-8 must make registration fail rather than
    // write an entry.
    for (const char* path : {"/opt/line\nbreak", "/opt/tab\there", "/opt/\xff\xfe"}) {
        EXPECT_FALSE(protocol::registerDesktopEntry(places, path)) << path;
    }
}

// withDefaultHandler works on the file's text alone. The cases give its input and its exact
// output.
TEST(UrlScheme, DefaultHandlerKeepsTheRestOfMimeapps) {
    const std::string entry = "x-scheme-handler/zelnor=zelnor.desktop\n";
    struct Case {
        std::string before, after;
    };
    // An empty file gets a new section. A file without the section gets one appended after a blank
    // line. An old entry in the section is dropped, while the same key in other sections is kept.
    // "key = value" with spaces counts as the same key. A last line without a newline gets one
    // before the entry. zelnorx is a different key and stays.
    const Case cases[] = {
        {"", "[Default Applications]\n" + entry},
        {"[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + entry},
        {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zelnor=old.desktop\n\n"
         "[Added Associations]\nx-scheme-handler/zelnor=old.desktop;\n",
         "[Default Applications]\ntext/html=firefox.desktop\n" + entry +
             "\n[Added Associations]\nx-scheme-handler/zelnor=old.desktop;\n"},
        {"# mine\n[Default Applications]\nx-scheme-handler/zelnor = old.desktop\ntext/html=firefox.desktop",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n" + entry},
        {"[Default Applications]\n", "[Default Applications]\n" + entry},
        {"[Default Applications]\nx-scheme-handler/zelnorx=a.desktop\n",
         "[Default Applications]\nx-scheme-handler/zelnorx=a.desktop\n" + entry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::withDefaultHandler(c.before, "x-scheme-handler/zelnor", "zelnor.desktop"), c.after)
            << c.before;
    }
}

TEST(UrlScheme, RewrittenAtEveryStartFollowingTheExecutable) {
    TempDir t;
    // mimeapps.list is a symlink to a file in another folder. The checks below require that the
    // link stays a link and that its target is what gets rewritten.
    const fs::path real = t.path / "dotfiles" / "mimeapps.list";
    fs::create_directories(real.parent_path());
    std::ofstream(real) << "[Default Applications]\ntext/html=firefox.desktop\n";
    fs::create_directories(t.path / "config");
    fs::create_symlink(real, t.path / "config" / "mimeapps.list");
    const protocol::DesktopPlaces places{t.path / "apps", t.path / "config" / "mimeapps.list"};

    // Two registrations from different paths stand for two starts. The second must take over the
    // Exec line and must not add a second file or a second entry.
    ASSERT_TRUE(protocol::registerDesktopEntry(places, "/old/zelnor"));
    ASSERT_TRUE(protocol::registerDesktopEntry(places, "/new/zelnor"));
    EXPECT_NE(slurp(places.applications / "zelnor.desktop").find("Exec=\"/new/zelnor\" %u\n"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(places.mimeapps));
    EXPECT_EQ(slurp(real), "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zelnor=zelnor.desktop\n");
    // Exactly one file is in the applications folder after both registrations.
    EXPECT_EQ(std::distance(fs::directory_iterator(places.applications), fs::directory_iterator()), 1);

    // A regular file stands where the applications folder's parent should be, so the folder cannot
    // be created. The test requires registration to report failure.
    std::ofstream(t.path / "file") << "x";
    EXPECT_FALSE(protocol::registerDesktopEntry({t.path / "file" / "apps", places.mimeapps}, "/new/zelnor"));
}

TEST(UrlScheme, DesktopPlacesFollowXdgFolders) {
    TempDir t;
    EnvVar home("HOME", t.path / "h");
    struct Case {
        const char *data, *config;
        fs::path applications, mimeapps;
    };
    // XDG folders are used only when set to absolute paths. Unset, empty or relative values fall
    // back to HOME's .local/share and .config.
    const Case cases[] = {
        {"/d", "/c", "/d/applications", "/c/mimeapps.list"},
        {nullptr, nullptr, t.path / "h/.local/share/applications", t.path / "h/.config/mimeapps.list"},
        {"", "relative", t.path / "h/.local/share/applications", t.path / "h/.config/mimeapps.list"},
    };
    for (const auto& c : cases) {
        // Each case sets both variables before desktopPlaces reads the environment.
        EnvVar data("XDG_DATA_HOME", c.data);
        EnvVar config("XDG_CONFIG_HOME", c.config);
        auto places = protocol::desktopPlaces();
        ASSERT_TRUE(places);
        EXPECT_EQ(places->applications, c.applications);
        EXPECT_EQ(places->mimeapps, c.mimeapps);
    }
}

// Goes through the public entry point with the XDG folders pointed into the temporary folder, so
// the real running binary is the one registered.
TEST(UrlScheme, RegistersTheRunningExecutable) {
    TempDir t;
    EnvVar data("XDG_DATA_HOME", t.path / "data");
    EnvVar config("XDG_CONFIG_HOME", t.path / "config");
    ASSERT_TRUE(protocol::RegisterCustomProtocol());
    // The first launch argument must be the path that executablePath reports, that is, this test
    // binary itself.
    const fs::path exe = platform::executablePath().value();
    EXPECT_EQ(launchArguments(t.path / "data" / "applications" / "zelnor.desktop", "zelnor://x"),
              (std::vector<std::string>{exe.string(), "zelnor://x"}));
    EXPECT_EQ(slurp(t.path / "config" / "mimeapps.list"), "[Default Applications]\nx-scheme-handler/zelnor=zelnor.desktop\n");
}
