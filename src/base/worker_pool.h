#pragma once
// A few worker threads for the page's calls, owned by the shell. A call may block for
// seconds (starting the tunnel core); the others keep going on the other workers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelnor {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = 4);
    ~WorkerPool();  // stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job for a worker; false (and the job dropped) once stopping.
    bool post(std::function<void()> job);
    // Drops the jobs not yet started, waits for the running ones and joins the workers.
    // Safe to call more than once, never from a worker.
    void stop();

private:
    void work();

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zelnor
