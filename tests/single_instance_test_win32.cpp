// The Windows single instance: mutex and pipe, each test with names of its own.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/quit_request.h"
#include "platform/single_instance.h"
#include "platform/win32_util.h"

using namespace zelnor;
using namespace zelnor::platform;
using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "test-instance-lock";

// Names come from the folder: one made-up folder per test and process keeps parallel runs apart.
std::filesystem::path uniqueFolder() {
    static std::atomic<int> n{0};
    return std::filesystem::path("zelnor-test") / std::to_string(::GetCurrentProcessId()) / std::to_string(n++);
}

std::string utf8(const wchar_t* w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ForwardedLaunch> launches;
    std::vector<std::thread::id> threads;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::chrono::milliseconds dwell{0};

    std::function<void(ForwardedLaunch)> handler() {
        return [this](ForwardedLaunch l) {
            if (inFlight.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(dwell);
            inFlight.fetch_sub(1);
            std::lock_guard lock(mu);
            launches.push_back(std::move(l));
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return launches.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return launches.size();
    }
};

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return "?";
    const std::wstring w(text);
    ::LocalFree(text);
    return std::string(w.begin(), w.end());
}

std::string userSid() {
    std::string raw = platform::win32::currentUserSid();
    return sidText(reinterpret_cast<PSID>(raw.data()));
}

// A kernel object's descriptor as read back through a handle: owner, label and the
// access list's entries.
struct ReadBack {
    std::string owner;
    std::string label = "none";  // the label's SID
    DWORD labelPolicy = 0;
    std::vector<std::pair<std::string, DWORD>> allowed;  // SID, mask
    int otherEntries = 0;                                // anything but "allow"
};

ReadBack readBack(HANDLE object) {
    ReadBack out;
    PSID owner = nullptr;
    PACL dacl = nullptr, sacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetSecurityInfo(
        object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, &sacl, &sd);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    if (rc != ERROR_SUCCESS) return out;
    out.owner = sidText(owner);
    for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(sacl, i, &ace);
        if (static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        out.label = sidText(&label->SidStart);
        out.labelPolicy = label->Mask;
    }
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(dacl, i, &ace);
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++out.otherEntries;
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        out.allowed.emplace_back(sidText(&allowed->SidStart), allowed->Mask);
    }
    ::LocalFree(sd);
    return out;
}

constexpr const char* kMedium = "S-1-16-8192";
constexpr const char* kOwnerRights = "S-1-3-4";
constexpr DWORD kChangeRights = WRITE_DAC | WRITE_OWNER;

// The user at medium integrity or above, with `user` alone; the owner may read the list
// and change nothing; lower levels get nothing.
void expectMediumAndTheUsers(const ReadBack& got, DWORD user, const std::string& what) {
    EXPECT_EQ(got.owner, userSid()) << what;
    EXPECT_EQ(got.label, kMedium) << what;
    EXPECT_TRUE(got.labelPolicy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) << what;
    EXPECT_TRUE(got.labelPolicy & SYSTEM_MANDATORY_LABEL_NO_READ_UP) << what;
    EXPECT_EQ(got.otherEntries, 0) << what;
    bool userSeen = false, ownerRightsSeen = false;
    for (const auto& [sid, mask] : got.allowed) {
        if (sid == userSid()) {
            userSeen = true;
            EXPECT_EQ(mask, user) << what;
        } else if (sid == kOwnerRights) {
            ownerRightsSeen = true;
            EXPECT_EQ(mask & kChangeRights, 0u) << what << ": the owner may change the list";
        } else {
            ADD_FAILURE() << what << ": " << sid << " is let in";
        }
    }
    EXPECT_TRUE(userSeen) << what;
    // Without it the owner (this user, from any level) could change the list.
    EXPECT_TRUE(ownerRightsSeen) << what;
}

// A second launch runs on a thread of its own, as another process would.
std::future<Result<std::unique_ptr<InstanceLock>>> launch(const std::filesystem::path& folder, ForwardedLaunch l,
                                                          std::string id = kId) {
    return std::async(std::launch::async, [folder, l, id] { return acquireInstance(folder, id, l); });
}

TEST(SingleInstanceWin, SecondLaunchesReachTheFirstIntactInOrderOnOneThread) {
    const auto folder = uniqueFolder();
    auto first = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    Recorder rec;
    rec.dwell = 10ms;
    (*first)->serve(rec.handler());

    const std::vector<ForwardedLaunch> sent = {
        {{}, "C:\\Users\\user"},
        {{"--minimized"}, "C:\\"},
        {{"zelnor://auth?token=abc", utf8(L"\u062F\u0648\u0645")}, utf8(L"C:\\\u067E\u0648\u0634\u0647 \u0645\u0646")},
        {{"with space", "", "say \"hi\"", "back\\slash\\", "'single'"}, "D:\\a \"b\""},
    };
    for (const auto& l : sent) {
        auto r = launch(folder, l).get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << "a second launch must not get the lock";
    }
    ASSERT_TRUE(rec.waitFor(sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(rec.launches[i].arguments, sent[i].arguments) << i;
        EXPECT_EQ(rec.launches[i].workingDirectory, sent[i].workingDirectory) << i;
    }

    // Launches that arrive together are still handled one at a time, on the same thread.
    std::vector<std::future<Result<std::unique_ptr<InstanceLock>>>> together;
    for (int i = 0; i < 6; ++i) together.push_back(launch(folder, {{std::to_string(i)}, "C:\\"}));
    for (auto& f : together) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r);
    }
    ASSERT_TRUE(rec.waitFor(sent.size() + 6));
    EXPECT_FALSE(rec.overlapped);
    for (auto id : rec.threads) EXPECT_EQ(id, rec.threads.front());
    EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
}

TEST(SingleInstanceWin, ALaunchDuringASlowStartWaitsAndIsDelivered) {
    const auto folder = uniqueFolder();
    auto first = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);
    // The lock is held but nobody listens yet.
    auto pending = launch(folder, {{"zelnor://auth?token=early"}, "C:\\"});
    EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
    Recorder rec;
    (*first)->serve(rec.handler());
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.launches[0].arguments, std::vector<std::string>{"zelnor://auth?token=early"});
}

TEST(SingleInstanceWin, AfterStopALaunchWaitsForTheLockAndBecomesTheFirst) {
    const auto folder = uniqueFolder();
    auto first = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);
    Recorder rec;
    (*first)->serve(rec.handler());
    (*first)->stop();

    // The window is going away: this launch must not be swallowed by the closing instance.
    auto late = launch(folder, {{"zelnor://auth?token=late"}, "C:\\"});
    EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
    first->reset();
    auto r = late.get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r) << "the launch after the first instance closed must become the first";
    EXPECT_EQ(rec.count(), 0u);

    // And it serves the launches after it.
    Recorder next;
    (*r)->serve(next.handler());
    auto again = launch(folder, {{"x"}, "C:\\"}).get();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again);
    ASSERT_TRUE(next.waitFor(1));
}

// Run only as the child of the test below: takes the lock, says so, and waits to be killed.
TEST(SingleInstanceWin, DISABLED_HoldsTheLockUntilKilled) {
    wchar_t folder[512], event[128];
    if (!::GetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_FOLDER", folder, 512) ||
        !::GetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_EVENT", event, 128))
        GTEST_SKIP() << "only as a child of InstanceThatDiedDoesNotBlockTheNextStart";
    auto lock = acquireInstance(std::filesystem::path(folder), kId, {{}, "C:\\"});
    ASSERT_TRUE(lock && *lock);
    ::SetEvent(::OpenEventW(EVENT_MODIFY_STATE, FALSE, event));
    ::Sleep(60000);
}

TEST(SingleInstanceWin, AnInstanceThatDiedDoesNotBlockTheNextStart) {
    const auto folder = uniqueFolder();
    const std::wstring eventName = L"zelnor-test-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::GetTickCount64());
    HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_TRUE(held);
    ::SetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_FOLDER", folder.wstring().c_str());
    ::SetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_EVENT", eventName.c_str());
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) +
                       L"\" --gtest_filter=SingleInstanceWin.DISABLED_HoldsTheLockUntilKilled --gtest_also_run_disabled_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                          &si, &pi);
    ::SetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_FOLDER", nullptr);
    ::SetEnvironmentVariableW(L"ZELNOR_TEST_LOCK_EVENT", nullptr);
    ASSERT_TRUE(started);
    const bool childHolds = ::WaitForSingleObject(held, 30000) == WAIT_OBJECT_0;
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 30000);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(held);
    ASSERT_TRUE(childHolds);

    auto next = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(*next) << "the lock of a killed instance must be free";
}

TEST(SingleInstanceWin, LocksWithOtherNamesDoNotMeet) {
    const auto a = uniqueFolder(), b = uniqueFolder();
    auto first = acquireInstance(a, kId, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);
    for (const auto& [folder, id] : {std::pair{b, std::string(kId)}, std::pair{a, std::string("other-id")}}) {
        auto other = launch(folder, {{}, "C:\\"}, id).get();
        ASSERT_TRUE(other) << other.error().message();
        EXPECT_TRUE(*other) << folder << " " << id;
    }
}

}  // namespace

// What a process of this user at low integrity (a browser's sandbox) meets: both objects
// labelled medium, so it cannot open them; and what the user may do at medium: wait on
// the mutex, read and write the pipe, and neither change their lists nor make another
// instance of the pipe that would take later launches (and the sign-in tokens in them).
TEST(SingleInstanceWin, ThePipeAndTheLockLetTheUserUseThemNotChangeThem) {
    const auto folder = uniqueFolder();
    auto first = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);
    Recorder rec;
    (*first)->serve(rec.handler());
    auto names = instanceObjectNames(folder, kId);
    ASSERT_TRUE(names);

    platform::win32::Handle mutex(::OpenMutexW(READ_CONTROL, FALSE, names->mutex.c_str()));
    ASSERT_TRUE(mutex) << ::GetLastError();
    expectMediumAndTheUsers(readBack(mutex.get()), SYNCHRONIZE, "mutex");
    EXPECT_FALSE(platform::win32::Handle(::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, names->mutex.c_str())));

    {
        // Closed at once, this client costs the holder nothing.
        platform::win32::Handle pipe(::CreateFileW(names->pipe.c_str(), FILE_GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(pipe) << ::GetLastError();
        expectMediumAndTheUsers(readBack(pipe.get()), FILE_GENERIC_READ | FILE_WRITE_DATA, "pipe");
    }
    // A second instance under the name, as someone waiting for the next launch would make it.
    platform::win32::Handle second(::CreateNamedPipeW(names->pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    EXPECT_FALSE(second) << "a second instance of the pipe was made";

    // The holder goes on taking launches.
    auto r = launch(folder, {{"zelnor://auth?token=after"}, "C:\\"}).get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.launches[0].arguments, std::vector<std::string>{"zelnor://auth?token=after"});
}

// A pipe of the name made by a process below medium (its label tells: no process can
// label an object above its own level) while the holder does not listen: the launch, with
// its token, is not handed to it.
TEST(SingleInstanceWin, ALaunchIsNotHandedToAPipeMadeBelowMedium) {
    const auto folder = uniqueFolder();
    auto first = acquireInstance(folder, kId, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);  // holds the lock, does not listen
    auto names = instanceObjectNames(folder, kId);
    ASSERT_TRUE(names);

    // This user, full access, labelled low: what a sandboxed process of the user makes.
    std::string sid = platform::win32::currentUserSid();
    const PSID user = reinterpret_cast<PSID>(sid.data());
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL dacl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &entry, nullptr, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
    PSID low = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-16-4096", &low));
    std::vector<DWORD> saclBuf(64);
    auto* sacl = reinterpret_cast<PACL>(saclBuf.data());
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(::InitializeAcl(sacl, static_cast<DWORD>(saclBuf.size() * sizeof(DWORD)), ACL_REVISION));
    ASSERT_TRUE(::AddMandatoryAce(sacl, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, low));
    ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, user, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorSacl(&sd, TRUE, sacl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    platform::win32::Handle squatter(::CreateNamedPipeW(names->pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                                        1, 4096, 4096, 0, &sa));
    ::LocalFree(dacl);
    ::LocalFree(low);
    ASSERT_TRUE(squatter) << ::GetLastError();
    ASSERT_EQ(readBack(squatter.get()).label, "S-1-16-4096");

    // It answers as the holder would, once it has read what came.
    std::string received;
    std::thread listener([&] {
        if (!::ConnectNamedPipe(squatter.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buf[4096];
        DWORD n = 0;
        if (::ReadFile(squatter.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
            received.assign(buf, n);
            const char ack = '\x06';
            ::WriteFile(squatter.get(), &ack, 1, &n, nullptr);
            ::FlushFileBuffers(squatter.get());
        }
    });
    auto r = launch(folder, {{"zelnor://auth?token=secret"}, "C:\\"}).get();
    listener.join();
    EXPECT_EQ(received, "") << "the launch went to a pipe made below medium";
    ASSERT_FALSE(r) << "the launch counted as handed over";
    EXPECT_NE(r.error().message().find("medium"), std::string::npos) << r.error().message();
}

// The installer's request to quit: set through a handle with the right to, by this user
// at medium integrity or above; a handle that may only wait cannot set it, and a name
// someone else made first is not used.
TEST(QuitRequestWin, OnlyTheUsersHandleThatMaySetItEndsTheCopy) {
    auto ours = platform::win32::createQuitRequest();
    ASSERT_TRUE(ours) << ours.error();
    const std::wstring name = platform::win32::quitRequestName(::GetCurrentProcessId());

    platform::win32::Handle reader(::OpenEventW(READ_CONTROL, FALSE, name.c_str()));
    ASSERT_TRUE(reader) << ::GetLastError();
    expectMediumAndTheUsers(readBack(reader.get()), SYNCHRONIZE | EVENT_MODIFY_STATE, "event");

    platform::win32::Handle waiter(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_TRUE(waiter) << ::GetLastError();
    EXPECT_FALSE(::SetEvent(waiter.get()));
    EXPECT_EQ(::WaitForSingleObject(ours->get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(platform::win32::Handle(::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str())));

    platform::win32::Handle setter(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_TRUE(setter) << ::GetLastError();
    ASSERT_TRUE(::SetEvent(setter.get()));
    EXPECT_EQ(::WaitForSingleObject(ours->get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));

    // The name taken already (here by the first call): refused, not shared.
    auto again = platform::win32::createQuitRequest();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("exists already"), std::string::npos) << again.error();
}
