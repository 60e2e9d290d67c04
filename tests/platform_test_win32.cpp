// The Win32 platform layer against the real system (run under Wine here): processes and
// their jobs, the sweep, the tool runner, private files and folders, the registry, the
// TCP probe and the user's folders.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
#include <random>
#include <thread>

#include "platform/core_files.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/tcp.h"
#include "platform/tool.h"
#include "platform/win32_util.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace std::chrono_literals;
using tunneltest::eventually;
using tunneltest::readFile;
using tunneltest::ScopedEnv;
using tunneltest::supportProgram;
using tunneltest::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path probe() { return supportProgram("child-probe"); }

std::string readAll(platform::OutputStream& s) {
    std::string out;
    char buf[4096];
    for (std::ptrdiff_t n; (n = s.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

struct Ran {
    std::string out, how;
};
Ran run(const fs::path& program, std::vector<std::string> args) {
    auto child = platform::launch({.program = program, .args = std::move(args)});
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return {};
    auto err = (*child)->takeStderr();
    std::thread drain([&] { readAll(*err); });
    Ran r{readAll(*(*child)->takeStdout()), ""};
    drain.join();
    r.how = (*child)->wait();
    return r;
}

bool alive(DWORD pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

// Waits until the process has ended (and may be reused) for at most `limit`.
bool endsWithin(DWORD pid, std::chrono::milliseconds limit) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    const bool ended = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

// "<pid> <grandchild pid>" written by `child-probe tree`.
std::pair<DWORD, DWORD> readTree(const fs::path& pidfile) {
    std::pair<DWORD, DWORD> ids{0, 0};
    // Read until whole: right after the rename the file may not open yet.
    EXPECT_TRUE(eventually([&] { return (std::ifstream(pidfile) >> ids.first >> ids.second) && ids.second != 0; }))
        << pidfile;
    return ids;
}

std::string userSid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    char buf[256];
    DWORD size = sizeof buf;
    ::GetTokenInformation(token, TokenUser, buf, size, &size);
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
    std::wstring w(text);
    ::LocalFree(text);
    return std::string(w.begin(), w.end());
}

// The access list of a file or folder: protected?, and "<sid>:<allow|deny>" per entry.
struct Dacl {
    bool isProtected = false;
    std::vector<std::string> entries;
};
Dacl daclOf(const fs::path& p) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    Dacl out;
    if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    out.isProtected = control & SE_DACL_PROTECTED;
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(acl, i, &ace);
        const auto* header = static_cast<ACE_HEADER*>(ace);
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPWSTR text = nullptr;
        ::ConvertSidToStringSidW(sid, &text);
        std::wstring w(text ? text : L"?");
        if (text) ::LocalFree(text);
        out.entries.push_back(std::string(w.begin(), w.end()) +
                              (header->AceType == ACCESS_ALLOWED_ACE_TYPE ? ":allow" : ":other"));
    }
    ::LocalFree(sd);
    return out;
}

// Wine keeps no access lists on files here (it answers with one made from the Unix mode
// bits), so what was stored can only be read back on Windows.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void expectUsersAlone(const fs::path& p) {
    if (underWine()) return;
    const auto acl = daclOf(p);
    EXPECT_TRUE(acl.isProtected) << p;
    EXPECT_EQ(acl.entries, std::vector<std::string>{userSid() + ":allow"}) << p;
}

// A key under HKCU\Software of this test run alone, deleted with all it holds.
struct TestKey {
    std::string path;
    TestKey() {
        std::random_device rd;
        path = "Software\\ZelnorTest-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(rd());
    }
    ~TestKey() {
        const std::wstring w(path.begin(), path.end());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, w.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, w.c_str());
    }
};

}  // namespace

TEST(Win32Process, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {
        "plain", "with space", "", "\"quoted\"", "trailing\\", "back\\\\\"slash", "C:\\Program Files\\x\\",
        "tab\there", "line\nbreak", "فارسی با فاصله", "ZN \"نقل\" \\", "%PATH%", "a^b&c|d<e>f"};
    auto r = run(probe(), [&] {
        std::vector<std::string> a{"args"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }());
    EXPECT_EQ(r.how, "exit status 0");
    std::vector<std::string> got;
    for (std::size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1)
        got.push_back(r.out.substr(start, end - start));
    EXPECT_EQ(got, args);
}

TEST(Win32Process, StandardInputIsEmptyAndMissingProgramsFail) {
    auto r = run(probe(), {"stdin"});
    EXPECT_EQ(r.out, "0");  // NUL: the child never waits for input
    EXPECT_EQ(run(probe(), {"exit", "7", "x"}).how, "exit status 7");

    TempDir dir;
    for (const fs::path& missing : {dir / "nothing.exe", fs::path("zelnor-no-such-tool-here")}) {
        auto c = platform::launch({.program = missing});
        ASSERT_FALSE(c) << missing;
        EXPECT_NE(c.error().message().find(missing.filename().string()), std::string::npos) << c.error().message();
    }
}

TEST(Win32Process, KillEndsTheChildAndWaitReportsIt) {
    auto child = platform::launch({.program = probe(), .args = {"sleep"}});
    ASSERT_TRUE(child);
    const auto pid = static_cast<DWORD>((*child)->id());
    EXPECT_TRUE(alive(pid));
    (*child)->kill();
    EXPECT_EQ((*child)->wait(), "exit status 1");
    (*child)->kill();  // after wait: nothing happens
}

TEST(Win32Process, CoreEndsWhenItsClientIsKilled) {
    // core-host starts the stand-in core through the supervisor (in its kill-on-close job).
    TempDir dir;
    const auto bin = dir / "bin";
    tunneltest::placeCore(bin, "sing-box.exe");
    tunneltest::writeFile(dir / "config.json", tunneltest::validConfig());
    auto host = platform::launch({.program = tunneltest::coreHost(),
                                  .args = {bin.string(), "sing-box.exe", (dir / "config.json").string(),
                                           (dir / "core.pid").string()},
                                  .endWithClient = false});
    ASSERT_TRUE(host);
    auto out = (*host)->takeStdout();
    char buf[64];
    std::string said;
    while (said.find("started") == std::string::npos) {
        const auto n = out->read(buf, sizeof buf);
        ASSERT_GT(n, 0) << said;
        said.append(buf, static_cast<std::size_t>(n));
    }
    DWORD core = 0;
    ASSERT_TRUE(eventually([&] { return (std::ifstream(dir / "core.pid") >> core) && core != 0; }));
    EXPECT_TRUE(alive(core));
    (*host)->kill();  // as taskkill /F would
    (*host)->wait();
    EXPECT_TRUE(endsWithin(core, 10s));
}

TEST(Win32Process, SweepEndsOnlyOurCoreAndWhatItStarted) {
    TempDir dir;
    auto place = [&](const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(probe(), folder / "sing-box.exe");
        return folder / "sing-box.exe";
    };
    const auto ours = place(dir / "bin"), theirs = place(dir / "other");
    auto start = [&](const fs::path& exe, const fs::path& pidfile) {
        auto c = platform::launch({.program = exe, .args = {"tree", pidfile.string()}, .captureOutput = false});
        EXPECT_TRUE(c);
        return *c;
    };
    auto a = start(ours, dir / "ours.pid");
    auto b = start(theirs, dir / "theirs.pid");
    const auto [ourPid, ourChild] = readTree(dir / "ours.pid");
    const auto [theirPid, theirChild] = readTree(dir / "theirs.pid");

    platform::killProcessTreesAt({"sing-box.exe", "", dir / "absent" / "sing-box.exe"});  // never by bare name
    EXPECT_TRUE(alive(ourPid));

    // Another spelling of the same file: other letter case and forward slashes.
    std::wstring spelled = ours.native();  // (the temporary folder is under the Persian user's profile)
    for (auto& c : spelled) c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
    platform::killProcessTreesAt({fs::path(spelled)});
    EXPECT_TRUE(endsWithin(ourPid, 5s));
    EXPECT_TRUE(endsWithin(ourChild, 5s));
    EXPECT_TRUE(alive(theirPid));
    EXPECT_TRUE(alive(theirChild));
    b->kill();
    b->wait();
    ::TerminateProcess(::OpenProcess(PROCESS_TERMINATE, FALSE, theirChild), 1);
}

TEST(Win32Tool, OutputStatusAndTimeLimit) {
    EXPECT_EQ(platform::runTool({probe().string(), "exit", "0", "fine"}, 10s).value(), "fine\n");
    auto failed = platform::runTool({probe().string(), "exit", "3", "broken"}, 10s);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("exited with status 3: broken"), std::string::npos)
        << failed.error().message();
    auto missing = platform::runTool({"zelnor-no-such-tool-here"}, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "zelnor-no-such-tool-here: not found");

    // Past the limit the tool and the process it started are ended.
    TempDir dir;
    const auto begun = std::chrono::steady_clock::now();
    auto late = platform::runTool({probe().string(), "tree", (dir / "tree.pid").string()}, 1500ms);
    ASSERT_FALSE(late);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
    EXPECT_NE(late.error().message().find("no answer within 1500 ms; stopped"), std::string::npos)
        << late.error().message();
    const auto [tool, child] = readTree(dir / "tree.pid");
    EXPECT_TRUE(endsWithin(tool, 5s));
    EXPECT_TRUE(endsWithin(child, 5s));
}

TEST(Win32Files, PrivateFilesAndFoldersAreTheUsersAlone) {
    TempDir dir;
    // What is asked for: the user's SID alone, full access, inherited by what the folder
    // holds, nothing taken from above.
    platform::win32::PrivateSecurity security;
    ASSERT_TRUE(security.ok());
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        security.attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::wstring text(sddl);
    ::LocalFree(sddl);
    EXPECT_EQ(std::string(text.begin(), text.end()), "D:P(A;OICI;FA;;;" + userSid() + ")");

    const auto folder = dir / "پوشه" / "run";
    ASSERT_TRUE(platform::makePrivateFolder(folder));
    expectUsersAlone(folder);
    ASSERT_TRUE(platform::makePrivateFolder(folder));  // again: fine

    const auto file = folder / "config.json";
    ASSERT_TRUE(platform::replaceFile(file, "first", 0600));
    ASSERT_TRUE(platform::replaceFile(file, "second سلام", 0600));
    EXPECT_EQ(readFile(file), "second سلام");
    expectUsersAlone(file);

    // Only the file itself is left: no temporary file beside it.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"config.json"});

    // Into a missing folder: the create step fails and names the file.
    auto bad = platform::replaceFile(dir / "missing" / "x.json", "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().step, platform::ReplaceFailure::Step::Create);
    EXPECT_TRUE(bad.error().toError().message().starts_with("open ")) << bad.error().toError().message();

    // A file where the folder should be is refused.
    tunneltest::writeFile(dir / "plain", "x");
    EXPECT_FALSE(platform::makePrivateFolder(dir / "plain"));
}

// What the descriptor asks for, as text: the user as owner (an elevated run's files stay
// the user's) and the user alone in the list.
TEST(Win32Files, DescriptorsNameTheUserAsOwner) {
    platform::win32::PrivateSecurity security;
    ASSERT_TRUE(security.ok()) << security.error();
    PSECURITY_DESCRIPTOR sd = security.attributes()->lpSecurityDescriptor;
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::wstring text(sddl);
    ::LocalFree(sddl);
    EXPECT_EQ(std::string(text.begin(), text.end()), "O:" + userSid() + "D:P(A;OICI;FA;;;" + userSid() + ")");
}

// A folder that an elevated run of an older version left to the Administrators group is
// taken back; a private one's list is left as it is (not rewritten down the tree on every
// start); a wider one is tightened. (Wine keeps neither owners nor lists of files.)
TEST(Win32Files, PrivateFoldersAreRepairedNotRewritten) {
    if (underWine()) GTEST_SKIP() << "Wine keeps no owners or access lists on files";
    TempDir dir;
    PSID administrators = nullptr, everyone = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
    auto ownerOf = [](const fs::path& p) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd);
        LPWSTR text = nullptr;
        ::ConvertSidToStringSidW(owner, &text);
        std::wstring w(text ? text : L"?");
        if (text) ::LocalFree(text);
        ::LocalFree(sd);
        return std::string(w.begin(), w.end());
    };
    const auto folder = dir / "علی رضایی" / "Zelnor";
    ASSERT_TRUE(platform::makePrivateFolder(folder));
    EXPECT_EQ(ownerOf(folder), userSid());

    // An extra entry that keeps it private (a denial) survives the next start.
    platform::win32::PrivateSecurity security;
    EXPLICIT_ACCESSW deny{};
    deny.grfAccessPermissions = FILE_WRITE_EA;
    deny.grfAccessMode = DENY_ACCESS;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL withDeny = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &deny, security.acl(), &withDeny), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, withDeny, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(withDeny);
    ASSERT_TRUE(platform::makePrivateFolder(folder));
    EXPECT_EQ(daclOf(folder).entries.size(), 2u) << "the list was rewritten";

    // Owned by the Administrators group and open to everyone: taken back and tightened.
    EXPLICIT_ACCESSW allow = deny;
    allow.grfAccessPermissions = FILE_ALL_ACCESS;
    allow.grfAccessMode = GRANT_ACCESS;
    PACL wide = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &allow, security.acl(), &wide), static_cast<DWORD>(ERROR_SUCCESS));
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                  PROTECTED_DACL_SECURITY_INFORMATION,
                                              administrators, nullptr, wide, nullptr);
    ::LocalFree(wide);
    if (set != ERROR_SUCCESS) GTEST_SKIP() << "this account cannot give a folder to the Administrators group";
    ASSERT_EQ(ownerOf(folder), "S-1-5-32-544");
    ASSERT_TRUE(platform::makePrivateFolder(folder));
    EXPECT_EQ(ownerOf(folder), userSid());
    expectUsersAlone(folder);
    ::LocalFree(administrators);
    ::LocalFree(everyone);
}

TEST(Win32Files, ReplacingALinkReplacesTheLinkNotItsTarget) {
    TempDir dir;
    tunneltest::writeFile(dir / "target", "keep");
    if (!::CreateSymbolicLinkW((dir / "link").c_str(), (dir / "target").c_str(), 0))
        GTEST_SKIP() << "no symbolic links here";
    ASSERT_TRUE(platform::replaceFile(dir / "link", "new", 0600));
    EXPECT_EQ(readFile(dir / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "link"), "new");
}

TEST(Win32Registry, RoundTripUnderATestKey) {
    TestKey key;
    auto& reg = platform::systemRegistry();
    using platform::Hive;
    EXPECT_FALSE(reg.open(Hive::CurrentUser, key.path, platform::access::Read));
    {
        auto k = reg.create(Hive::CurrentUser, key.path + "\\Sub\\Deeper", platform::access::AllAccess);
        ASSERT_TRUE(k) << k.error().message();
        ASSERT_TRUE((*k)->setString("", "\"C:\\Program Files\\زلنور\\zelnor.exe\" \"%1\""));
        ASSERT_TRUE((*k)->setString("نام", "مقدار"));
        ASSERT_TRUE((*k)->setDword("D", 0xFFFFFFFFu));
    }
    auto k = reg.open(Hive::CurrentUser, key.path + "\\Sub\\Deeper", platform::access::AllAccess);
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)->getString("").value(), "\"C:\\Program Files\\زلنور\\zelnor.exe\" \"%1\"");
    EXPECT_EQ((*k)->getString("نام").value(), "مقدار");
    EXPECT_FALSE((*k)->getString("D"));  // not a string
    ASSERT_TRUE((*k)->deleteValue("نام"));
    EXPECT_FALSE((*k)->getString("نام"));
    auto missing = (*k)->deleteValue("نام");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find(key.path), std::string::npos) << missing.error().message();

    auto parent = reg.open(Hive::CurrentUser, key.path, platform::access::Read);
    ASSERT_TRUE(parent);
    EXPECT_EQ((*parent)->subkeyNames().value(), std::vector<std::string>{"Sub"});
    EXPECT_FALSE((*parent)->setString("v", "read-only key"));
}

TEST(Win32Tcp, ConnectsRefusesAndTimesOut) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(s, 4);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    EXPECT_TRUE(platform::connectAndClose("127.0.0.1", port, std::chrono::steady_clock::now() + 2s));
    EXPECT_TRUE(platform::connectAndClose("localhost", port, std::chrono::steady_clock::now() + 2s));
    ::closesocket(s);

    auto refused = platform::connectAndClose("127.0.0.1", port, std::chrono::steady_clock::now() + 2s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("connect: ")) << refused.error().message();
    auto expired = platform::connectAndClose("127.0.0.1", port, std::chrono::steady_clock::now() - 1ms);
    ASSERT_FALSE(expired);
}

// Text and paths, both ways, without loss: what goes into a path comes back the same,
// and the path holds the letters themselves (not one character per byte).
TEST(Win32Paths, TextAndPathsCrossWithoutLoss) {
    const std::string texts[] = {"C:\\users\\علی رضایی\\AppData\\Local\\Programs\\Zelnor\\sing-box.exe",
                                 "D:\\بازی‌ها\\فایل (۱).json", "C:\\plain\\ascii.txt", "\\\\?\\C:\\long\\مسیر"};
    for (const std::string& text : texts) {
        const fs::path p = platform::pathFromUtf8(text);
        EXPECT_EQ(p.native(), platform::win32::widen(text)) << text;
        EXPECT_EQ(platform::pathToUtf8(p), text);
        EXPECT_EQ(platform::pathToUtf8(p.parent_path() / p.filename()), text);
    }
    // A file made under such a folder is there by that name for every other API.
    TempDir dir;
    const fs::path folder = dir.path() / platform::pathFromUtf8("علی رضایی");
    fs::create_directories(folder);
    ASSERT_TRUE(platform::replaceFile(folder / L"config.json", "x", 0600));
    const std::wstring wide = (dir.path() / L"\u0639\u0644\u06cc \u0631\u0636\u0627\u06cc\u06cc" / L"config.json").native();
    EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Paths, FoldersFollowTheEnvironment) {
    TempDir dir;
    {
        ScopedEnv local("LOCALAPPDATA", (dir / "محلی").string());
        EXPECT_EQ(platform::userDataBase(), dir / "محلی");
        EXPECT_EQ(platform::env("LOCALAPPDATA"), (dir / "محلی").string());
        auto folder = platform::privateFolder();
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_EQ(*folder, dir / "محلی" / "Zelnor" / "run");
        expectUsersAlone(*folder);
    }
    for (const char* local : {"", "relative", "C:relative"}) {  // relative ones would follow the working folder
        ScopedEnv localEnv("LOCALAPPDATA", local);
        ScopedEnv roaming("APPDATA", (dir / "roaming").string());
        EXPECT_EQ(platform::userDataBase(), dir / "roaming") << local;
    }
    {
        ScopedEnv local("LOCALAPPDATA", std::nullopt);
        ScopedEnv roaming("APPDATA", std::nullopt);
        EXPECT_TRUE(platform::userDataBase().is_absolute());  // the known folder
    }
    EXPECT_EQ(platform::executablePath().value().filename(), "zelnor_tests.exe");
    EXPECT_TRUE(fs::is_directory(platform::tempDir()));
    EXPECT_EQ(platform::localTimeOfDay().size(), 8u);
    auto bytes = platform::randomBytes(64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 64u);
    EXPECT_NE(*bytes, platform::randomBytes(64).value());
}
