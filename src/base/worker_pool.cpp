/*
 * Runs posted jobs on a growing set of threads that share one queue under mu_. post adds a job
 * under the lock and wakes one worker. A keyed post either counts the job in that key's running
 * count and queues it, or parks it in the key's waiting list. When a worker finishes a keyed job,
 * it queues that key's next waiting job, or lowers running and drops the key at zero. stop sets
 * stopping_, takes the queue, the keys and the threads, and joins them.
 */
#include "base/worker_pool.h"

#include <limits>

namespace zelnor {

// Defaults: no more threads than given, and no per-key bound in practice, since runningPerKey is
// the largest size_t.
WorkerPool::WorkerPool(std::size_t threads)
    : WorkerPool(threads, {threads, std::numeric_limits<std::size_t>::max(), 0}) {}

WorkerPool::WorkerPool(std::size_t threads, Limits limits) : limits_(limits) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::queue(Job job) {
    jobs_.push_back(std::move(job));
    // Nobody free to take it: one more worker, within the limit.
    if (idle_ < jobs_.size() && workers_.size() < limits_.maxThreads) workers_.emplace_back([this] { work(); });
}

bool WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        queue({{}, std::move(job)});
    }
    wake_.notify_one();
    return true;
}

bool WorkerPool::post(std::string_view key, std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        auto it = keys_.find(key);
        if (it == keys_.end()) it = keys_.emplace(std::string(key), PerKey{}).first;
        PerKey& k = it->second;
        // A waiting job is never counted in running; it takes over the slot of the job of its key
        // that finishes.
        if (k.running >= limits_.runningPerKey) {
            if (k.waiting.size() >= limits_.waitingPerKey) return false;
            k.waiting.push_back(std::move(job));
            return true;
        }
        ++k.running;
        queue({std::string(key), std::move(job)});
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::stop() {
    std::deque<Job> dropped;
    std::map<std::string, PerKey, std::less<>> droppedKeys;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(jobs_);
        droppedKeys.swap(keys_);
        workers.swap(workers_);  // none is added once stopping
    }
    // Idle workers wake, see stopping_ and return; a worker still running a job returns at the
    // check after that job.
    wake_.notify_all();
    for (auto& t : workers)
        if (t.joinable()) t.join();
    // Destroyed outside the lock: a job's captures may post or stop again.
    dropped.clear();
    droppedKeys.clear();
}

void WorkerPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Stopping wins over queued jobs, which stop has already taken away.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.run();
        job.run = nullptr;  // its captures go before the next of its key starts
        if (job.key.empty()) continue;
        bool queued = false;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            auto it = keys_.find(job.key);
            if (it == keys_.end()) continue;
            PerKey& k = it->second;
            if (!k.waiting.empty()) {
                // This worker is free again: no new one for it.
                jobs_.push_back({job.key, std::move(k.waiting.front())});
                k.waiting.pop_front();
                queued = true;
            } else if (--k.running == 0) {
                keys_.erase(it);
            }
        }
        // Notified after unlocking; this worker loops back and may take that job itself.
        if (queued) wake_.notify_one();
    }
}

}  // namespace zelnor
