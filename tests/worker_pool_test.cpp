#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>

#include <gtest/gtest.h>

#include "base/worker_pool.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ABlockedCallDoesNotHoldTheOthers) {
    WorkerPool pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> otherRan;
    ASSERT_TRUE(pool.post([released] { released.wait(); }));
    ASSERT_TRUE(pool.post([&] { otherRan.set_value(); }));
    EXPECT_EQ(otherRan.get_future().wait_for(5s), std::future_status::ready);
    release.set_value();
}

TEST(WorkerPool, StopWaitsForRunningCallsDropsQueuedOnesAndRefusesNewOnes) {
    WorkerPool pool(1);
    std::promise<void> started, release;
    std::atomic<bool> runningFinished{false}, queuedRan{false};
    ASSERT_TRUE(pool.post([&, released = release.get_future().share()] {
        started.set_value();
        released.wait();
        runningFinished = true;
    }));
    ASSERT_TRUE(pool.post([&] { queuedRan = true; }));
    started.get_future().wait();
    // The running call ends only once the pool refuses new calls, that is while stop() waits.
    std::thread releaser([&] {
        while (pool.post([] {})) std::this_thread::yield();
        release.set_value();
    });
    pool.stop();
    releaser.join();
    EXPECT_TRUE(runningFinished);
    EXPECT_FALSE(queuedRan);
    EXPECT_FALSE(pool.post([&] { queuedRan = true; }));
    pool.stop();  // twice is harmless
    EXPECT_FALSE(queuedRan);
}

// Eight calls of one method held by a slow peer take at most their share of the workers:
// any other call still runs at once, the rest of the eight wait their turn, and past the
// bound a call is refused rather than queued without end.
TEST(WorkerPool, OneMethodsCallsCannotTakeEveryWorker) {
    WorkerPool pool(4, {.maxThreads = 8, .runningPerKey = 2, .waitingPerKey = 6});
    std::mutex mu;
    std::condition_variable changed;
    int running = 0, done = 0;
    bool released = false;
    auto slow = [&] {
        std::unique_lock lock(mu);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++done;
        changed.notify_all();
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.post("SendOTP", slow)) << i;
    EXPECT_FALSE(pool.post("SendOTP", slow)) << "a ninth waits nowhere";
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return running == 2; });
    }
    std::promise<void> trivial;
    ASSERT_TRUE(pool.post("IsAutoStartEnabled", [&] { trivial.set_value(); }));
    trivial.get_future().wait();  // never behind the held calls
    std::promise<void> own;
    ASSERT_TRUE(pool.post([&] { own.set_value(); }));
    own.get_future().wait();
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(running, 2);
        EXPECT_EQ(done, 0);
        released = true;
        changed.notify_all();
    }
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return done == 8; });
    lock.unlock();
    EXPECT_TRUE(pool.post("SendOTP", [] {})) << "the bound counts calls in flight, not calls made";
}

}  // namespace
}  // namespace zelnor
