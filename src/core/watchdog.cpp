/*
 * Picks the step the watchdog takes after the core ends, and runs delayed tasks on one worker
 * thread. DelayedRunner starts that thread on the first after() call, keeps tasks unsorted, and
 * each time runs the earliest due one outside the lock.
 */
#include "core/watchdog.h"

#include <algorithm>

#include "core/tunnel_watch.h"

namespace zelnor::core {

RestartStep nextRestart(const RestartPolicy& policy, std::string_view kind, int tries, bool waitedForAdapter) {
    if (cannotBeMendedByRestart(kind)) return {.giveUp = true};
    // With the default six-entry backoff, tries 0 to 5 wait 1, 2, 4, 8, 16 and 30 s; tries 6, or a
    // negative count, gives up.
    if (tries < 0 || static_cast<std::size_t>(tries) >= policy.backoff.size()) return {.giveUp = true};
    if (kind == "port-taken") return {.wait = std::chrono::milliseconds(0), .newControlPort = true};
    // Used only while waitedForAdapter is false; later adapter-busy tries fall through to the
    // backoff.
    if (kind == "adapter-busy" && !waitedForAdapter) return {.wait = policy.adapterWait};
    return {.wait = policy.backoff[static_cast<std::size_t>(tries)]};
}

DelayedRunner::~DelayedRunner() {
    {
        std::lock_guard lock(m_);
        closing_ = true;
        tasks_.clear();
        cv_.notify_all();
    }
    // Joining after the lock is released lets a task that is already running finish first.
    if (thread_.joinable()) thread_.join();
}

void DelayedRunner::after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(m_);
    if (closing_) return;
    tasks_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
}

void DelayedRunner::cancel() {
    std::lock_guard lock(m_);
    tasks_.clear();
    cv_.notify_all();
}

void DelayedRunner::loop() {
    std::unique_lock lock(m_);
    while (!closing_) {
        if (tasks_.empty()) {
            cv_.wait(lock);
            continue;
        }
        // Linear scan for the earliest due time, since tasks are kept in arrival order.
        auto first = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.at < b.at; });
        if (std::chrono::steady_clock::now() < first->at) {
            cv_.wait_until(lock, first->at);
            continue;  // cancelled, closed or another task came first: look again
        }
        // The task is moved out and erased before unlocking, so a cancel() meanwhile cannot touch
        // it and the task itself may call after() without deadlocking.
        auto run = std::move(first->run);
        tasks_.erase(first);
        lock.unlock();
        run();
        lock.lock();
    }
}

}  // namespace zelnor::core
