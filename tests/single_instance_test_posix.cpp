/*
 * These tests exercise the POSIX single-instance lock, each in a fresh private temporary folder.
 * In each test the first acquireInstance returns a holder, and later calls return an empty one
 * after passing their launch to the holder. serve hands those launches to a handler. The tests
 * check that launches arrive intact, in order and one at a time. They also check that a crashed
 * holder's leftover socket does not block the next start, that reachable or linked folders are
 * refused, and that another user's connection is ignored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/single_instance.h"

using namespace zelnor;
using namespace zelnor::platform;
using namespace std::chrono_literals;

namespace {

// Every test uses this id, and the socket file is named after it with ".sock" added.
constexpr const char* kId = "test-instance-lock";

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelnor-si-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside tmpl's own buffer; the 0700 mode is the kind of
        // folder acquireInstance accepts.
        path = ::mkdtemp(tmpl.data());  // mode 0700
    }
    ~TempFolder() {
        std::error_code ec;
        // Owner access is restored before removal because a test may chmod the folder; the
        // error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
};

// Collects forwarded launches and checks that the handler never runs twice at once.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ForwardedLaunch> launches;
    std::vector<std::thread::id> threads;
    // Counts handler calls still running; any call that finds it non-zero sets overlapped.
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    // Keeps each call running long enough that a second, overlapping call would be caught.
    std::chrono::milliseconds dwell{0};

    std::function<void(ForwardedLaunch)> handler() {
        return [this](ForwardedLaunch l) {
            // fetch_add returns the old count: 0 for a lone call, 1 or more if another call is
            // still sleeping.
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
        // Returns false when fewer than n launches arrive within 5 seconds, so a lost launch fails
        // the test instead of hanging it.
        return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
    }
};

TEST(SingleInstance, SecondLaunchesReachTheFirstInOrderOnOneThread) {
    TempFolder dir;
    auto first = acquireInstance(dir.path, kId, {{}, "/"});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(*first);
    Recorder rec;
    rec.dwell = 10ms;
    (*first)->serve(rec.handler());

    // Empty arguments, a flag, a URL with non-ASCII text and empty strings must all arrive
    // unchanged.
    const std::vector<ForwardedLaunch> sent = {
        {{}, "/home/user"},
        {{"--minimized"}, "/"},
        {{"zelnor://auth?token=abc", "دوم"}, "/tmp/پوشه"},
        {{"with space", ""}, ""},
    };
    for (const auto& l : sent) {
        auto r = acquireInstance(dir.path, kId, l);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << "a second launch must not get the lock";
    }
    ASSERT_TRUE(rec.waitFor(sent.size()));
    // Comparing by index checks that launches arrive in the order they were sent.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(rec.launches[i].arguments, sent[i].arguments) << i;
        EXPECT_EQ(rec.launches[i].workingDirectory, sent[i].workingDirectory) << i;
    }

    // Launches that arrive together are still handled one at a time, on the same thread.
    std::vector<std::thread> launchers;
    for (int i = 0; i < 6; ++i)
        launchers.emplace_back([&, i] { (void)acquireInstance(dir.path, kId, {{std::to_string(i)}, "/"}); });
    for (auto& t : launchers) t.join();
    ASSERT_TRUE(rec.waitFor(sent.size() + 6));
    EXPECT_FALSE(rec.overlapped);
    // Every call runs on one thread, and it is not the test's thread.
    for (auto id : rec.threads) EXPECT_EQ(id, rec.threads.front());
    EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
}

TEST(SingleInstance, AnInstanceThatDiedDoesNotBlockTheNextStart) {
    TempFolder dir;
    // The child exits with _exit, which skips destructors, so the lock is never released, just as
    // in a crash; exit status 0 means the child got the lock.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = acquireInstance(dir.path, kId, {{}, "/"});
        // Die holding the lock, leaving the lock file and the socket behind.
        ::_exit(lock && *lock ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The leftover socket means the next acquire has to cope with a stale one.
    ASSERT_TRUE(std::filesystem::exists(dir.path / (std::string(kId) + ".sock")));

    auto next = acquireInstance(dir.path, kId, {{}, "/"});
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(*next);
    Recorder rec;
    (*next)->serve(rec.handler());
    auto later = acquireInstance(dir.path, kId, {{"x"}, "/"});
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE(*later);
    ASSERT_TRUE(rec.waitFor(1));

    // After a clean end the socket is gone and the lock is free again.
    next->reset();
    EXPECT_FALSE(std::filesystem::exists(dir.path / (std::string(kId) + ".sock")));
    auto again = acquireInstance(dir.path, kId, {{}, "/"});
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

TEST(SingleInstance, RefusesAFolderOthersCouldReach) {
    TempFolder dir;
    auto open = dir.path / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    auto priv = dir.path / "private";
    std::filesystem::create_directory(priv);
    ::chmod(priv.c_str(), 0700);
    auto link = dir.path / "link";
    std::filesystem::create_directory_symlink(priv, link);

    // A folder others can enter (0755), a symlink to a private folder and a missing path are each
    // refused.
    for (const auto& bad : {open, link, dir.path / "missing"}) {
        auto r = acquireInstance(bad, kId, {{}, "/"});
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_TRUE(acquireInstance(priv, kId, {{}, "/"}));
}

TEST(SingleInstance, IgnoresLaunchesFromAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempFolder dir;
    auto first = acquireInstance(dir.path, kId, {{}, "/"});
    ASSERT_TRUE(first && *first);
    Recorder rec;
    (*first)->serve(rec.handler());
    // Open the way to the socket so that only the credential check stands in between.
    ::chmod(dir.path.c_str(), 0711);
    const auto sock = dir.path / (std::string(kId) + ".sock");
    ::chmod(sock.c_str(), 0666);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child exit codes: 2 means dropping to uid and gid 65534 failed, 3 means connect failed,
        // 4 means an acknowledgement byte came back, and 0 means the connection closed without
        // one.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        const char msg[] = R"({"arguments":["intruder"],"working_directory":"/"})";
        ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 4 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not connect, 4: the launch was accepted";

    // The owner still gets through, and is the first launch the handler sees.
    ::chmod(dir.path.c_str(), 0700);
    auto own = acquireInstance(dir.path, kId, {{"owner"}, "/"});
    ASSERT_TRUE(own) << own.error().message();
    ASSERT_TRUE(rec.waitFor(1));
    // This gives a wrongly accepted intruder launch time to arrive before the count is checked.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.launches.size(), 1u);
    EXPECT_EQ(rec.launches[0].arguments, std::vector<std::string>{"owner"});
}

}  // namespace
