// The Windows single instance: mutex and pipe, each test with names of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/single_instance.h"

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
