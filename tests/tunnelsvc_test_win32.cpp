// The connection service's pipe, served in this process under a name of each test's own,
// with callers named by the test (Wine does not keep tokens as Windows does); and
// zelnor-service.exe itself in its console mode.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/win32_util.h"
#include "tunnel_test_support.h"
#include "tunnelsvc/dispatcher.h"
#include "tunnelsvc/link.h"
#include "tunnelsvc/pipe_server.h"

using namespace zelnor;
using namespace zelnor::tunnelsvc;
using namespace std::chrono_literals;
using platform::win32::Handle;
namespace fs = std::filesystem;

namespace {

// Only bounds a run that went wrong: every wait below is for a state.
constexpr auto kPatience = 60s;

std::wstring uniquePipeName() {
    std::random_device random;
    return L"\\\\.\\pipe\\zelnor-test-connection-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(random()) + std::to_wstring(random());
}

template <class Pred>
bool waitUntil(Pred done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The tunnel, watched from the test's thread.
struct WatchedTunnel final : Tunnel {
    std::mutex mu;
    std::condition_variable cv;
    std::string current = "idle";
    int connects = 0;

    Result<void> connect(const Connect&) override {
        std::lock_guard lock(mu);
        ++connects;
        current = "connected";
        cv.notify_all();
        return {};
    }
    void disconnect() override {
        std::lock_guard lock(mu);
        current = "idle";
        cv.notify_all();
    }
    std::string state() override {
        std::lock_guard lock(mu);
        return current;
    }
    Result<Figures> live() override { return Figures{1, 2}; }
    Error endedHow() override { return {}; }
    bool waitFor(const std::string& s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kPatience, [&] { return current == s; });
    }
};

const Caller kAli{"S-1-5-21-1-1001", 1, false};
const Caller kSara{"S-1-5-21-1-1002", 2, false};

// A server on a pipe of its own; connections are known by the callers the test names for
// them in the order they come (1, 2, ...), Ali when it names none.
struct Served {
    WatchedTunnel tunnel;
    Dispatcher dispatcher{tunnel};
    std::wstring name = uniquePipeName();
    std::map<ClientId, Caller> callers;
    std::unique_ptr<PipeServer> server;

    explicit Served(PipeServerOptions options = {}, std::map<ClientId, Caller> who = {}) : callers(std::move(who)) {
        options.name = name;
        options.identify = [this](void*, ClientId id) -> Result<Caller> {
            auto it = callers.find(id);
            return it == callers.end() ? kAli : it->second;
        };
        auto s = startPipeServer(dispatcher, std::move(options));
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        if (s) server = std::move(*s);
    }
    ~Served() {
        if (server) server->stop();
    }
};

// A client as the real one opens the pipe: reading and writing data only (GENERIC_WRITE
// would ask for the right to make instances, which users lack), identifiable but not to be
// acted as.
class Client {
public:
    explicit Client(const std::wstring& name) {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            pipe_ = Handle(::CreateFileW(name.c_str(), FILE_GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                         nullptr));
            if (pipe_ || ::GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() > end) break;
            ::WaitNamedPipeW(name.c_str(), 1000);  // the server makes its next instance
        }
        event_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    bool ok() const { return static_cast<bool>(pipe_); }
    HANDLE handle() const { return pipe_.get(); }
    void close() { pipe_.reset(); }

    bool write(std::string_view bytes) {
        std::string out(bytes);
        DWORD n = 0;
        return io(true, out.data(), static_cast<DWORD>(out.size()), n) && n == out.size();
    }
    bool send(const Request& r) { return write(frame(writeRequest(r))); }

    // The next reply; nullopt when the pipe ends first.
    std::optional<Reply> reply() {
        std::string buf(4, '\0');
        if (!readExactly(buf.data(), 4)) return std::nullopt;
        auto size = frameSize(buf);
        if (!size || !*size) return std::nullopt;
        buf.resize(**size);
        if (!readExactly(buf.data() + 4, static_cast<DWORD>(buf.size() - 4))) return std::nullopt;
        auto r = readReply(std::string_view(buf).substr(4));
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? std::optional(*r) : std::nullopt;
    }
    std::optional<Reply> ask(const Request& r) { return send(r) ? reply() : std::nullopt; }
    // Whether the server has closed its end (after any reply still to be read).
    bool ended() {
        char c;
        DWORD n = 0;
        return !io(false, &c, 1, n);
    }

private:
    bool readExactly(char* buf, DWORD len) {
        while (len > 0) {
            DWORD n = 0;
            if (!io(false, buf, len, n) || n == 0) return false;
            buf += n;
            len -= n;
        }
        return true;
    }
    bool io(bool write, char* buf, DWORD len, DWORD& n) {
        OVERLAPPED ov{};
        ov.hEvent = event_.get();
        ::ResetEvent(event_.get());
        const BOOL done = write ? ::WriteFile(pipe_.get(), buf, len, &n, &ov) : ::ReadFile(pipe_.get(), buf, len, &n, &ov);
        if (done) return true;
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        if (::WaitForSingleObject(event_.get(), static_cast<DWORD>(std::chrono::milliseconds(kPatience).count())) !=
            WAIT_OBJECT_0) {
            ADD_FAILURE() << "the server neither answered nor closed the pipe";
            ::CancelIoEx(pipe_.get(), &ov);
            ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
            return false;
        }
        return ::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE) != 0;
    }

    Handle pipe_, event_;
};

// A client past its first message, which a server with a short bound may need a few tries
// for on a busy machine.
std::unique_ptr<Client> servedClient(const std::wstring& name) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        auto c = std::make_unique<Client>(name);
        if (c->ask(Hello{}).value_or(Reply{}).ok || std::chrono::steady_clock::now() > end) return c;
    }
}

Connect aConnect() { return {{"cs2.exe"}, "fra1.nodes.example", 443, "", "pass-1"}; }

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = platform::win32::narrow(text);
    ::LocalFree(text);
    return out;
}

std::string wellKnown(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    return ::CreateWellKnownSid(type, nullptr, sid, &size) ? sidText(sid) : "?";
}

}  // namespace

TEST(ServicePipe, SaysHelloAndCarriesItsAccessList) {
    Served s;
    Client c(s.name);
    ASSERT_TRUE(c.ok()) << platform::win32::lastErrorText();
    auto hello = c.ask(Hello{});
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->ok) << hello->error;
    EXPECT_EQ(hello->version, kProtocolVersion);
    auto status = c.ask(Status{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "idle");

    // Interactive users read and write but cannot add instances; SYSTEM and Administrators
    // have it all; network logons are denied; nothing else.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(c.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(dacl);
    std::map<std::string, std::pair<BYTE, DWORD>> entries;  // SID: type, mask
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
        ASSERT_TRUE(type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE);
        // Both kinds of entry lay out their mask and SID alike.
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        entries[sidText(&entry->SidStart)] = {type, entry->Mask};
    }
    ::LocalFree(sd);
    const auto everything = [](DWORD mask) { return mask == GENERIC_ALL || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS; };
    ASSERT_EQ(entries.size(), 4u);
    const auto& network = entries[wellKnown(WinNetworkSid)];
    EXPECT_EQ(network.first, ACCESS_DENIED_ACE_TYPE);
    EXPECT_TRUE(everything(network.second));
    for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        const auto& full = entries[wellKnown(type)];
        EXPECT_EQ(full.first, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(everything(full.second)) << std::hex << full.second;
    }
    const auto& interactive = entries[wellKnown(WinInteractiveSid)];
    EXPECT_EQ(interactive.first, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(interactive.second & (FILE_GENERIC_READ | FILE_GENERIC_WRITE),
              static_cast<DWORD>((FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE));
    EXPECT_FALSE(interactive.second & (FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE));
}

TEST(ServicePipe, BrokenMessagesAreDroppedAndTheServerServesOn) {
    const std::string connect = frame(writeRequest(aConnect()));
    const std::string cut = connect.substr(0, connect.size() / 2);
    // A bound that no wait of this test's can reach, and one short enough to pass.
    constexpr auto kLong = std::chrono::milliseconds(10min), kShort = std::chrono::milliseconds(300ms);
    const struct {
        const char* what;
        std::chrono::milliseconds limit;
        std::string bytes;
        bool closeAfter;     // the client closes its end after writing
        const char* answer;  // a part of the refusal; nullptr: none can be sent
        bool staysOpen;      // the message was whole: the connection goes on
    } cases[] = {
        {"a length over the limit", kLong, frame(std::string(kMaxMessageBytes + 1, 'x')).substr(0, 4), false, "نپذیرفت",
         false},
        {"a length of zero", kLong, std::string(4, '\0'), false, "نپذیرفت", false},
        {"a message that is not a request", kLong, frame("hello"), false, "نپذیرفت", true},
        {"a truncated message, then the pipe closed", kLong, cut, true, nullptr, false},
        {"a truncated message, then nothing", kShort, cut, false, "زمان مقرر", false},
        {"half a length, then nothing", kShort, connect.substr(0, 2), false, "زمان مقرر", false},
        {"nothing at all", kShort, "", false, "زمان مقرر", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipeServerOptions options;
        options.messageLimit = c.limit;
        Served s(options);
        // Past its first message, a client waits between requests as long as it likes.
        auto good = servedClient(s.name);
        Client bad(s.name);
        ASSERT_TRUE(bad.ok());
        // (Late on a busy machine, a write may find the bound passed and the pipe closed.)
        if (!c.bytes.empty()) {
            EXPECT_TRUE(bad.write(c.bytes) || c.limit == kShort);
        }
        // Someone else is served meanwhile.
        auto status = good->ask(Status{});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->ok);
        if (c.closeAfter) {
            bad.close();
        } else {
            auto refusal = bad.reply();
            ASSERT_TRUE(refusal);
            EXPECT_FALSE(refusal->ok);
            EXPECT_NE(refusal->error.find(c.answer), std::string::npos) << refusal->error;
            if (c.staysOpen) {
                EXPECT_TRUE(bad.ask(Hello{}).value_or(Reply{}).ok);
            } else {
                EXPECT_TRUE(bad.ended());
            }
        }
        bad.close();
        EXPECT_TRUE(waitUntil([&] { return s.server->clients() == 1; }));
        EXPECT_EQ(s.tunnel.connects, 0);
    }
}

TEST(ServicePipe, AFloodIsRefusedAndTheRightfulUserStillServed) {
    PipeServerOptions options;
    options.maxClients = 3;
    options.maxClientsPerUser = 2;
    options.messageLimit = 10min;  // the silent ones stay until closed here
    // 1 to 3 stay silent; 4 and 5 are Ali's, 6 is Ali's one too many, 7 is Sara.
    Served s(options, {{4, kAli}, {5, kAli}, {6, kAli}, {7, kSara}});
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Client>(s.name));
        ASSERT_TRUE(silent.back()->ok());
        ASSERT_TRUE(waitUntil([&] { return s.server->clients() == silent.size(); }));
    }
    for (int i = 0; i < 3; ++i) {
        Client extra(s.name);
        ASSERT_TRUE(extra.ok());
        auto refusal = extra.reply();
        ASSERT_TRUE(refusal);
        EXPECT_FALSE(refusal->ok);
        EXPECT_NE(refusal->error.find("بسیاری"), std::string::npos) << refusal->error;
        EXPECT_TRUE(extra.ended());
    }
    silent.clear();
    ASSERT_TRUE(waitUntil([&] { return s.server->clients() == 0; }));

    // One user's open connections are bounded too: another user still finds room.
    Client ali1(s.name), ali2(s.name);
    ASSERT_TRUE(ali1.ask(Hello{}).value_or(Reply{}).ok);
    ASSERT_TRUE(ali2.ask(Hello{}).value_or(Reply{}).ok);
    Client ali3(s.name);
    auto refused = ali3.ask(Hello{});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(ali3.ended());
    ASSERT_TRUE(waitUntil([&] { return s.server->clients() == 2; }));
    Client sara(s.name);
    auto hello = sara.ask(Hello{});
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->ok) << hello->error;
}

TEST(ServicePipe, TheTunnelIsItsOwnersAndEndsWithTheOwnersPipe) {
    PipeServerOptions options;
    options.messageLimit = 10min;  // no client here is slow on purpose
    Served s(options, {{1, kAli}, {2, kSara}, {3, kAli}});
    Client ali(s.name);
    auto connected = ali.ask(aConnect());
    ASSERT_TRUE(connected);
    ASSERT_TRUE(connected->ok) << connected->error;
    Client sara(s.name);
    auto refused = sara.ask(Disconnect{});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(s.tunnel.state(), "connected");
    // A refusal is no reason to drop her: she is still served.
    auto live = sara.ask(LiveFigures{});
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->ok);

    ali.close();
    EXPECT_TRUE(s.tunnel.waitFor("idle"));
    EXPECT_TRUE(waitUntil([&] { return s.server->clients() == 1; }));

    // Stopping the service drops every connection and ends the tunnel of whoever holds it.
    Client again(s.name);
    ASSERT_TRUE(again.ask(aConnect()).value_or(Reply{}).ok);
    s.server->stop();
    EXPECT_EQ(s.tunnel.state(), "idle");
    EXPECT_TRUE(again.ended());
    EXPECT_TRUE(sara.ended());
}

TEST(ServicePipe, TheCallerIsReadFromThePipeClientsToken) {
    const std::wstring name = uniquePipeName();
    Handle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr));
    ASSERT_TRUE(server);
    Client c(name);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.write("x"));
    char b = 0;
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(server.get(), &b, 1, &n, nullptr));  // impersonation needs something read first

    auto caller = pipeClientIdentity(server.get());
    ASSERT_TRUE(caller) << caller.error().message();
    std::string raw = platform::win32::currentUserSid();
    EXPECT_EQ(caller->user, sidText(reinterpret_cast<PSID>(raw.data())));
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    EXPECT_EQ(caller->session, session);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    BOOL member = FALSE;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    ASSERT_TRUE(::CheckTokenMembership(nullptr, admins, &member));
    EXPECT_EQ(caller->administrator, member != FALSE);
    // The server's thread acts as itself again.
    HANDLE token = nullptr;
    EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    if (token) ::CloseHandle(token);
}

TEST(ServicePipe, TheServiceProgramServesInTheForegroundAndRunsTheCoreBesideIt) {
    // Installed as the installer lays it out: the program and the core in one folder.
    tunneltest::TempDir dir;
    const fs::path installed = dir.path() / platform::pathFromUtf8("برنامه ها") / "Zelnor Service";
    fs::create_directories(installed);
    fs::copy_file(platform::pathFromUtf8(ZELNOR_TEST_BINARY_DIR "/zelnor-service.exe"), installed / "zelnor-service.exe");
    tunneltest::placeCore(installed, "sing-box.exe");
    const fs::path data = dir.path() / "ProgramData";
    fs::create_directories(data);
    // The core refuses at once, saying why: its words come back through the pipe.
    tunneltest::ScopedEnv refuses("FAKE_SING_BOX_MODE", "exit");

    const std::wstring name = uniquePipeName();
    platform::LaunchOptions options;
    options.program = installed / "zelnor-service.exe";
    options.args = {"--console", "--data", platform::pathToUtf8(data), "--pipe", platform::win32::narrow(name)};
    auto child = platform::launch(options);
    ASSERT_TRUE(child) << child.error().message();
    // It says so once the pipe is there.
    auto out = (*child)->takeStdout();
    std::string said;
    char buf[256];
    while (said.find('\n') == std::string::npos) {
        const auto n = out->read(buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(said.find("serving"), std::string::npos) << said;

    Client c(name);
    ASSERT_TRUE(c.ok());
    auto hello = c.ask(Hello{});
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->ok) << hello->error;
    EXPECT_EQ(hello->version, kProtocolVersion);
    auto connect = c.ask(aConnect());
    ASSERT_TRUE(connect);
    EXPECT_FALSE(connect->ok);
    EXPECT_NE(connect->error.find("operation not permitted"), std::string::npos) << connect->error;
    // Its document went to the service's own folder, and went with the core.
    EXPECT_TRUE(fs::is_directory(data / "Zelnor" / "Service"));
    EXPECT_FALSE(fs::exists(data / "Zelnor" / "Service" / "zelnor_singbox_config.json"));
    auto status = c.ask(Status{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "idle");
    // The client's own end of it, as the window and zelnorctl open it.
    auto link = openServiceLinkAt(platform::win32::narrow(name));
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_TRUE(greet(**link));
    auto linkStatus = (*link)->ask(Status{});
    ASSERT_TRUE(linkStatus) << linkStatus.error().message();
    EXPECT_EQ(linkStatus->state, "idle");
    (*child)->kill();
    (*child)->wait();
}
