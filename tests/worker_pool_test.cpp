#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace zelnor
