// Fetching and starting a newer version: the download's limits against a loopback server,
// and the application's flow around the check (the Windows check itself runs under Wine).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "account_support.h"
#include "app/app.h"
#include "app/methods.h"
#include "app/update.h"
#include "recording_shell.h"

using namespace zelnor;
using namespace std::chrono_literals;
using account_test::EnvVar;
using account_test::Stub;
using account_test::TempDir;

namespace {

// Fills n bytes with a repeatable pattern that avoids long runs of zeros, so a short or reordered
// copy will not match kSetup. Each byte is i*131 mod 251; for example, i=2 gives 262 mod 251 = 11,
// so every value lies in 0..250.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

// Reads the whole file in binary mode. A missing or unreadable file gives an empty string, so
// comparing it with kSetup fails instead of throwing.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that was never created counts as empty too. A failed fetch passes as long as it leaves
// no file behind, whether or not it made the folder.
bool emptyFolder(const std::filesystem::path& p) {
    return !std::filesystem::exists(p) || std::filesystem::is_empty(p);
}

// Waits for a state; the bound only ends a run that went wrong.
template <class F>
bool eventually(F done) {
    // Up to 6000 tries 5 ms apart, about 30 s in all. One more check after the loop catches a
    // state reached during the last sleep.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// 300 KiB, which is 307200 bytes. That is above the 1000-byte cap case and below the 1 << 20
// (1048576) cap used elsewhere, so only the cap decides between those cases.
const std::string kSetup = bytes(300 * 1024);

void serveDownloads(Stub& stub) {
    // Registers the routes shared by the fetch test and UpdateFlow. Each route drives one case of
    // update::fetch: a whole file, a same-origin redirect, a redirect elsewhere, 404, an empty
    // body, an unsized stream and a short body.
    stub.answer("/setup.exe", 200, kSetup, "application/octet-stream");
    stub.on("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/setup.exe", 302); });
    // Plain http on another host: the client does not follow it.
    stub.on("/away", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.2:9/setup.exe", 302);
    });
    stub.answer("/missing", 404, "no", "text/plain");
    stub.answer("/empty", 200, "", "application/octet-stream");
    // Chunked, so no Content-Length is sent. Each call writes 4096 bytes until the offset reaches
    // 64 KiB (16 chunks). The cap must therefore be enforced while bytes arrive, not from an
    // announced size.
    stub.on("/streamed", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 64 * 1024) {
                sink.done();
                return true;
            }
            const std::string chunk = bytes(4096);
            return sink.write(chunk.data(), chunk.size());
        });
    });
    // Announces more than it sends, then closes.
    stub.on("/truncated", [](const httplib::Request&, httplib::Response& res) {
        // Announces 10000 bytes, writes one 4000-byte chunk, then returns false at offset 4000.
        // The response ends 6000 bytes short of what the header promised.
        res.set_content_provider(10000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= 4000) return false;
            const std::string chunk = bytes(4000);
            return sink.write(chunk.data(), chunk.size());
        });
    });
}

}  // namespace

// Each case runs update::fetch into its own folder. It then checks either the exact bytes and file
// name, or an "update" error whose message contains the case's text.
TEST(UpdateDownload, OnlyAWholeFileFromASafeAddressWithinTheCapIsKept) {
    Stub stub;
    serveDownloads(stub);
    const std::string at = stub.origin();
    struct Case {
        const char* what;
        std::string url;
        bool allowPlain;
        std::size_t cap;
        const char* message;  // nullptr: fetched
    };
    // The last case expects "", and find("") always matches at 0. That case therefore checks only
    // that the fetch fails and leaves the folder empty, not the wording.
    const Case cases[] = {
        {"a whole file", at + "/setup.exe", true, 1 << 20, nullptr},
        {"a redirect to the same origin", at + "/moved", true, 1 << 20, nullptr},
        {"plain http", at + "/setup.exe", false, 1 << 20, "فقط https"},
        {"no address", "", true, 1 << 20, "فقط https"},
        {"another scheme", "file:///etc/passwd", true, 1 << 20, "فقط https"},
        {"a redirect to plain http elsewhere", at + "/away", true, 1 << 20, "مقصدی ناامن"},
        {"not found", at + "/missing", true, 1 << 20, "ناموفق"},
        {"an empty answer", at + "/empty", true, 1 << 20, "ناقص"},
        {"larger than the cap", at + "/setup.exe", true, 1000, "بزرگ‌تر"},
        {"larger than the cap, no length announced", at + "/streamed", true, 1000, "بزرگ‌تر"},
        {"fewer bytes than announced", at + "/truncated", true, 1 << 20, ""},
    };
    // A fresh TempDir per case means emptyFolder judges only this fetch, not what an earlier case
    // left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        update::Download how;
        how.url = c.url;
        how.folder = dir.path;
        how.allowPlainHttp = c.allowPlain;
        how.maxBytes = c.cap;
        std::size_t lastReceived = 0, lastTotal = 0;
        // Keeps only the latest report. On success, both the received count and the total must end
        // equal to kSetup.size(), even after the /moved redirect.
        how.progress = [&](std::size_t r, std::size_t t) {
            lastReceived = r;
            lastTotal = t;
        };
        auto file = update::fetch(how);
        if (!c.message) {
            ASSERT_TRUE(file) << file.error().message() << " / " << file.error().details();
            EXPECT_EQ(file->filename(), update::kInstallerName);  // never a name from the address
            EXPECT_EQ(readFile(*file), kSetup);
            EXPECT_EQ(lastReceived, kSetup.size());
            EXPECT_EQ(lastTotal, kSetup.size());
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind(), "update");
            EXPECT_NE(file.error().message().find(c.message), std::string::npos) << file.error().message();
            // A refused or broken download must not leave a partial file in the folder.
            EXPECT_TRUE(emptyFolder(dir.path));
        }
    }
}

// freshFolder is called twice on one base. The second call must give a different path and remove
// the first, including a file placed in it.
TEST(UpdateDownload, EachDownloadGetsAFreshPrivateFolderAndEarlierOnesGo) {
    TempDir dir;
    const auto base = dir.path / "Update";
    auto first = update::freshFolder(base);
    ASSERT_TRUE(first);
    std::ofstream(*first / "left.exe") << "old";
    auto second = update::freshFolder(base);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(std::filesystem::exists(*first));
    struct stat st{};
    // Mode 0700 means that on POSIX only the owner may list, read or enter the new folder.
    ASSERT_EQ(::stat(second->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in the base's place is refused, not followed.
    std::filesystem::create_directory(dir.path / "elsewhere");
    // The base is a symlink to a real directory. freshFolder must fail instead of creating inside
    // the link's target.
    std::filesystem::create_directory_symlink(dir.path / "elsewhere", dir.path / "Linked");
    EXPECT_FALSE(update::freshFolder(dir.path / "Linked"));
    // An empty base path is refused as well.
    EXPECT_FALSE(update::freshFolder({}));
}

namespace {

// What the application checks the download with, in place of the Windows check.
struct FakeInstaller : platform::CheckedInstaller {
    std::string v = "9.0.0.0";
    std::function<void(const std::vector<std::string>&)> onStart;
    const std::string& version() const override { return v; }
    Result<void> start(const std::vector<std::string>& arguments) override {
        onStart(arguments);
        return {};
    }
};

// Members are destroyed in reverse order, so app goes before shell, stub and the environment
// variables. The EnvVars are set before App is constructed and pin LOCALAPPDATA and XDG_DATA_HOME
// to the temporary home.
class UpdateFlow : public ::testing::Test {
protected:
    TempDir home;
    EnvVar local{"LOCALAPPDATA", home.path};
    EnvVar xdg{"XDG_DATA_HOME", home.path};
    Stub stub;
    RecordingShell shell;  // outlives the application, whose update thread may still report
    App app;
    std::mutex mu;
    std::vector<std::string> started;   // the arguments the installer was started with
    std::string checkedBytes;           // what the check saw
    std::optional<Error> refuse;        // the check's answer

    void SetUp() override {
        serveDownloads(stub);
        // The first chunk (offset 0) goes out at once. Every later chunk blocks in waitForRelease,
        // so the download stays in progress until stub.release() is called.
        stub.on("/slow.exe", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0) stub.waitForRelease();  // the rest never comes before the test ends
                const std::string chunk = bytes(4096);
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // Events emitted by the application land in shell, where events() reads them. TearDown
        // stores nullptr again before the shell is destroyed.
        app.ctx.store(&shell);
        app.serviceOptions.origin = stub.origin();
        // Every latency probe reports -1 with an error.
        app.serviceOptions.probe = [](const std::string&, std::int64_t, std::chrono::nanoseconds) {
            return Latency{-1, Error("no route")};
        };
        app.updates.runningVersion = "1.0.0";
        app.updates.allowPlainHttp = true;
        app.updates.folder = home.path / "Update";
        // Stands in for the installer check. It asserts that the running version is passed through
        // and records the downloaded bytes under mu. It returns refuse when that is set, otherwise
        // a FakeInstaller whose start records its arguments.
        app.updates.check = [this](const std::filesystem::path& file, const platform::InstallerCheck& check)
            -> Result<std::unique_ptr<platform::CheckedInstaller>> {
            EXPECT_EQ(check.runningVersion, "1.0.0");
            std::lock_guard g(mu);
            checkedBytes = readFile(file);
            if (refuse) return std::unexpected(*refuse);
            auto installer = std::make_unique<FakeInstaller>();
            installer->onStart = [this](const std::vector<std::string>& a) {
                std::lock_guard g(mu);
                started = a;
            };
            return installer;
        };
    }
    void TearDown() override { app.ctx.store(nullptr); }

    // Serves a bootstrap answer whose config names the given client_version and a download URL on
    // the stub. It then runs Bootstrap so the application learns of that version; the result is
    // ignored.
    void announce(const std::string& version, const std::string& path) {
        const std::string answer = R"({"success":true,"user":{"id":"u","phone":"0912","role":"user","is_authenticated":true},)"
                                   R"("servers":[],"games":[],"config":{"client_version":")" +
                                   version + R"(","client_download_url":")" + stub.origin() + path + R"("}})";
        stub.answer("/api/client/bootstrap", 200, answer);
        (void)app.Bootstrap("tok");
    }
    // Takes a snapshot of everything the shell recorded and keeps the entries that start with
    // prefix, in order.
    std::vector<std::string> events(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& c : shell.snapshot())
            if (c.starts_with(prefix)) out.push_back(c);
        return out;
    }
    // Returns an empty string when no event has that prefix, so a comparison fails instead of
    // indexing an empty vector.
    std::string lastEvent(std::string_view prefix) {
        auto e = events(prefix);
        return e.empty() ? std::string() : e.back();
    }
};

}  // namespace

// A successful run ends in a "quit" event. By then the check has seen exactly kSetup, and the
// installer was started with /S /RESTART.
TEST_F(UpdateFlow, ACheckedInstallerStartsSilentlyAndTheProgramQuits) {
    announce("1.2.0", "/setup.exe");
    auto r = app.StartUpdate();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(eventually([&] { return !events("quit").empty(); }));
    {
        std::lock_guard g(mu);
        EXPECT_EQ(checkedBytes, kSetup);
        EXPECT_EQ(started, (std::vector<std::string>{"/S", "/RESTART"}));
    }
    EXPECT_EQ(lastEvent("emit:update-installing"), R"(emit:update-installing["9.0.0.0"])");
    EXPECT_EQ(lastEvent("emit:update-progress"), "emit:update-progress[" + std::to_string(kSetup.size()) + "," +
                                                    std::to_string(kSetup.size()) + "]");
    EXPECT_TRUE(events("emit:update-failed").empty());
}

TEST_F(UpdateFlow, ARefusedCheckSaysWhyStartsNothingAndLeavesNoFile) {
    // The failure event carries the error's message and details, followed by false. The cancel
    // test expects true in that place.
    refuse = Error("فایل نسخه جدید را ناشر Zelnor امضا نکرده است", "update", "signer SHA-256 ab");
    announce("1.2.0", "/setup.exe");
    ASSERT_TRUE(app.StartUpdate());
    ASSERT_TRUE(eventually([&] { return !events("emit:update-failed").empty(); }));
    EXPECT_EQ(lastEvent("emit:update-failed"),
              R"(emit:update-failed["فایل نسخه جدید را ناشر Zelnor امضا نکرده است","signer SHA-256 ab",false])");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(events("quit").empty());
    EXPECT_TRUE(emptyFolder(home.path / "Update"));
    // A later try is taken again.
    refuse.reset();
    // Retried, since StartUpdate refuses while another run is in progress and the refused run may
    // still be winding down.
    ASSERT_TRUE(eventually([&] { return app.StartUpdate().has_value(); }));
    ASSERT_TRUE(eventually([&] { return !events("quit").empty(); }));
}

TEST_F(UpdateFlow, NothingIsFetchedWithoutANewerVersionOrWhereUpdatesAreNotInstalled) {
    // Announced versions that StartUpdate must not treat as newer than 1.0.0. None of them may
    // start a download.
    for (const char* announced : {"1.0.0", "0.9", "", "v2", "1.0.0.0.1", "999999999999999999999", " 1.2.0"}) {
        SCOPED_TRACE(announced);
        announce(announced, "/setup.exe");
        EXPECT_FALSE(app.StartUpdate());
    }
    announce("1.2.0", "/setup.exe");
    // Without a check function, StartUpdate refuses. The loop over stub.seen() confirms /setup.exe
    // was never requested.
    app.updates.check = nullptr;
    auto r = app.StartUpdate();
    ASSERT_FALSE(r);
    for (const auto& seen : stub.seen()) EXPECT_NE(seen.path, "/setup.exe");
}

TEST_F(UpdateFlow, CancellingEndsTheDownloadWithoutAFailureToShow) {
    announce("1.2.0", "/slow.exe");
    ASSERT_TRUE(app.StartUpdate());
    // A progress event means the first chunk has arrived and the next one is blocked, so the
    // cancel lands mid-download.
    ASSERT_TRUE(eventually([&] { return !events("emit:update-progress").empty(); }));
    EXPECT_FALSE(app.StartUpdate());  // one at a time
    ASSERT_TRUE(callMethod(app, "CancelUpdate", std::string_view("[]")));
    ASSERT_TRUE(eventually([&] { return !events("emit:update-failed").empty(); }));
    // The trailing true marks the failure as a cancellation.
    EXPECT_TRUE(lastEvent("emit:update-failed").ends_with(",true]")) << lastEvent("emit:update-failed");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(emptyFolder(home.path / "Update"));
    // Unblocks the stub's handler so the server can shut down.
    stub.release();
}
