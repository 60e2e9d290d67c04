#pragma once
// What the watchdog decides when the core ends by itself, and the one thread that runs its
// delayed restarts. Both are free of the application so that tests drive them with short delays.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelnor::core {

struct RestartPolicy {
    // The waits before the tries for one death; their number is the number of tries.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                   std::chrono::seconds(4),  std::chrono::seconds(8),
                                                   std::chrono::seconds(16), std::chrono::seconds(30)};
    // A run that stayed up this long was healthy: the next death starts counting anew.
    std::chrono::milliseconds healthyReset{std::chrono::minutes(2)};
    // The wait for a left-over adapter to let go of the name (once per death).
    std::chrono::milliseconds adapterWait{std::chrono::seconds(2)};
};

// The next step after the core ended (or a restart failed) with a failure of `kind`.
struct RestartStep {
    bool giveUp = false;
    std::chrono::milliseconds wait{0};
    bool newControlPort = false;
};
// `tries`: the tries already made for this death; `waitedForAdapter`: whether the adapter
// wait was used already.
RestartStep nextRestart(const RestartPolicy& policy, std::string_view kind, int tries, bool waitedForAdapter);

// Runs callbacks after a delay on one thread of its own. cancel() drops the pending ones;
// the destructor cancels and waits for the thread.
class DelayedRunner {
public:
    DelayedRunner() = default;
    DelayedRunner(const DelayedRunner&) = delete;
    DelayedRunner& operator=(const DelayedRunner&) = delete;
    ~DelayedRunner();

    void after(std::chrono::milliseconds delay, std::function<void()> task);
    void cancel();

private:
    void loop();
    struct Task {
        std::chrono::steady_clock::time_point at;
        std::function<void()> run;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Task> tasks_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace zelnor::core
