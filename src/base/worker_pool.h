#pragma once
// A few worker threads for the page's calls, owned by the shell. A call may block for
// seconds (starting the tunnel core, a slow service); the others keep going on the other
// workers. Calls posted under a key (the method's name) are bounded per key, so that one
// method's calls can never take every worker.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelnor {

class WorkerPool {
public:
    struct Limits {
        std::size_t maxThreads;     // workers are added, up to this many, when none is free
        std::size_t runningPerKey;  // jobs of one key running (or about to) at once
        std::size_t waitingPerKey;  // more of one key wait, up to this many; past it post() refuses
    };
    explicit WorkerPool(std::size_t threads = 4);
    WorkerPool(std::size_t threads, Limits limits);
    ~WorkerPool();  // stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job for a worker; false (and the job dropped) once stopping.
    bool post(std::function<void()> job);
    // The same, bounded per key: false also when too many of that key are waiting already.
    bool post(std::string_view key, std::function<void()> job);
    // Drops the jobs not yet started, waits for the running ones and joins the workers.
    // Safe to call more than once, never from a worker.
    void stop();

private:
    struct Job {
        std::string key;  // "" when not bounded
        std::function<void()> run;
    };
    void queue(Job job);  // under mu_
    void work();

    Limits limits_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    struct PerKey {
        std::size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::map<std::string, PerKey, std::less<>> keys_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zelnor
